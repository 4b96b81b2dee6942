#include "tools/boot_script.h"

#include <algorithm>
#include <cstdio>

#include "service/reply_envelope.h"

namespace privhelper {

std::optional<std::array<std::string, 5>> ReadBootScript(const Dictionary& request) {
  std::array<std::string, 5> strings;
  for (std::size_t i = 0; i < kBootScriptFields.size(); ++i) {
    const std::string* text = request.GetString(kBootScriptFields[i]);
    if (text == nullptr) return std::nullopt;
    strings[i] = *text;
  }
  return strings;
}

std::vector<std::string> BootScriptArguments(const std::array<std::string, 5>& strings) {
  return {strings.begin(), strings.end()};
}

std::string BootCommandText(const std::array<std::string, 5>& strings) {
  std::array<char, kCommandTextBuffer> text{};
  const int length =
      std::snprintf(text.data(), text.size(), "\"%s\" \"%s\" \"%s\" \"%s\" \"%s\"",
                    strings[0].c_str(), strings[1].c_str(), strings[2].c_str(),
                    strings[3].c_str(), strings[4].c_str());
  if (length < 0) return {};
  const std::size_t kept = std::min(static_cast<std::size_t>(length), text.size() - 1);
  return std::string(text.data(), kept);
}

void BootScriptRunner(Spawning& spawning, SystemLog& log, const Request& request,
                      Connection& reply_connection) {
  if (const auto strings = ReadBootScript(request.body)) {
    log.syslog_notice("cmd: " + BootCommandText(*strings));
    if (!(*strings)[0].empty()) {
      SignalMask previous;
      spawning.pthread_sigmask_block_sigchld(previous);
      WaitableChild child = spawning.fork_execvp((*strings)[0], BootScriptArguments(*strings), previous);
      if (child.created()) spawning.waitpid(child);
      spawning.pthread_sigmask_setmask(previous);
    }
  }
  ReplyEnvelope(request, reply_connection).SetString("applyboot", "OK").Send();
}

}  // namespace privhelper
