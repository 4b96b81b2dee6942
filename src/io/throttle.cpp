#include "io/throttle.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "service/reply_envelope.h"
#include "service/request_reading.h"

namespace privhelper {

bool ThrottleSwitch(Sysctl& sysctl, SystemLog& log, std::int32_t enable) {
  if (sysctl.sysctlbyname(kThrottleSysctl, nullptr, nullptr, &enable, sizeof enable) == 0) {
    return true;
  }
  const int error = errno;
  log.syslog(LOG_NOTICE_PRIORITY,
             std::string("sysctlbyname(") + kThrottleSysctl + "): " + std::strerror(error));
  return false;
}

void HandleThrottle(Sysctl& sysctl, SystemLog& log, const Request& request,
                    Connection& reply_connection) {
  const std::int32_t enable = ReadInt32(request.body, "enable");
  const bool ok = ThrottleSwitch(sysctl, log, enable);
  ReplyEnvelope(request, reply_connection).SetString("throttle", ok ? "OK" : "FAIL").Send();
}

}  // namespace privhelper
