// Every fake of a platform interface, one header each; include the one a test needs.
#pragma once

#include "fakes/fake_messaging.h"
#include "fakes/fake_process_control.h"
#include "fakes/fake_runtime.h"
#include "fakes/fake_system_log.h"
