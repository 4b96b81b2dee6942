// "kill" and "setpriority": one platform call each, its outcome in a single field.
#pragma once

#include "platform/messaging.h"
#include "platform/process_control.h"

namespace privhelper {

void HandleKill(ProcessControl& process, const Request& request, Connection& reply_connection);
void HandleSetPriority(ProcessControl& process, const Request& request,
                       Connection& reply_connection);

}  // namespace privhelper
