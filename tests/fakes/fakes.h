// The fakes of the service's own interfaces (messaging, process control, runtime, log),
// which the service tests use together. Every platform interface has its fake, one
// header each in this folder (fake_command_platform.h gathers those of the commands):
// include the one a test needs.
#pragma once

#include "fakes/fake_messaging.h"
#include "fakes/fake_process_control.h"
#include "fakes/fake_runtime.h"
#include "fakes/fake_system_log.h"
