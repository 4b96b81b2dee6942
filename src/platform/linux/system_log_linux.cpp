#include "platform/linux/system_log_linux.h"

#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

namespace privhelper::linux_platform {

static_assert(LOG_NOTICE_PRIORITY == LOG_NOTICE);

void SyslogLog::syslog(int priority, std::string_view message) {
  const std::string text(message);
  ::syslog(priority, "%s", text.c_str());
  if (also_stderr_) {
    // One write per line, so lines of concurrent threads never interleave.
    const std::string with_newline = text + "\n";
    (void)!::write(STDERR_FILENO, with_newline.data(), with_newline.size());
  }
}

}  // namespace privhelper::linux_platform
