#include "tools/boot_script.h"

#include "platform/text_escape.h"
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
  // Any user's bytes reach the log escaped, so one command is always one line and no
  // argument can pass for another record.
  constexpr std::size_t kLimit = kCommandTextBuffer - 1;
  std::string text;
  for (std::size_t i = 0; i < strings.size(); ++i) {
    const bool whole = AppendEscaped(text, i == 0 ? "\"" : " \"", kLimit) &&
                       AppendEscaped(text, strings[i], kLimit) && AppendEscaped(text, "\"", kLimit);
    if (!whole) break;
  }
  return text;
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
