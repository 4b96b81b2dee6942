#include "tools/boot_script.h"

#include "base/text_escape.h"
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
    if (!whole) {
      // Cut again where the mark still fits; a whole line always ends with a quote.
      text.clear();
      constexpr std::size_t kRoom = kLimit - kCommandTextCutMark.size();
      for (std::size_t j = 0; j < strings.size(); ++j) {
        if (!AppendEscaped(text, j == 0 ? "\"" : " \"", kRoom) || !AppendEscaped(text, strings[j], kRoom) ||
            !AppendEscaped(text, "\"", kRoom)) {
          break;
        }
      }
      text += kCommandTextCutMark;
      break;
    }
  }
  return text;
}

void HandleApplyBoot(ChildProcesses& children, ToolRuns& runs, SignalMasks& masks, SystemLog& log,
                     const Request& request, Connection& reply_connection) {
  std::string_view answer = "OK";
  if (const auto strings = ReadBootScript(request.body)) {
    log.syslog(LOG_NOTICE_PRIORITY, "cmd: " + BootCommandText(*strings));
    // Held until the script has been waited for.
    std::optional<ToolRuns::Slot> slot;
    if (!(*strings)[0].empty()) {
      slot = runs.Take(reply_connection.xpc_connection_get_euid());
      if (!slot) answer = kApplyBootRefused;
    }
    if (slot) {
      // The script is waited for here, so the child-exit signal is blocked meanwhile;
      // the script itself runs with the mask this thread had.
      SignalMask block;
      masks.sigemptyset(&block);
      masks.sigaddset(&block, SIGCHLD_SIGNUM);
      SignalMask previous;
      masks.pthread_sigmask(SIG_BLOCK_HOW, &block, &previous);
      int pidfd = -1;
      if (children.pidfd_spawnp(&pidfd, (*strings)[0], SpawnAttributes{previous},
                                BootScriptArguments(*strings)) == 0) {
        // ECHILD from a reaper that came first is an end too.
        (void)children.waitid(P_PIDFD_IDTYPE, pidfd, WEXITED_OPTIONS);
        children.close(pidfd);
      }
      masks.pthread_sigmask(SIG_SETMASK_HOW, &previous, nullptr);
    }
  }
  ReplyEnvelope(request, reply_connection).SetString("applyboot", answer).Send();
}

}  // namespace privhelper
