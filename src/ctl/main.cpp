// privhelperctl: talks to the daemon by hand.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "client/client.h"
#include "ctl/json.h"
#include "privhelper_settings.h"

namespace {

constexpr const char* kUsage =
    "usage: privhelperctl [--socket PATH] [--timeout SECONDS] [--no-reply] raw JSON\n"
    "  Sends one request written as a JSON object and prints the reply as JSON.\n"
    "  Byte data is written {\"$data\": \"<hex>\"}; a descriptor prints as {\"$fd\": N}.\n"
    "  --no-reply sends the request without wanting a reply (as \"quit\" needs).\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace privhelper;
  std::string socket_path(settings::SocketPath);
  long timeout_seconds = 10;
  bool want_reply = true;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const std::string option = argv[i];
    if (option == "--socket" && i + 1 < argc) {
      socket_path = argv[++i];
    } else if (option == "--timeout" && i + 1 < argc) {
      char* end = nullptr;
      timeout_seconds = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || timeout_seconds <= 0) return Usage();
    } else if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (option == "--no-reply") {
      want_reply = false;
    } else {
      return Usage();
    }
  }
  if (argc - i != 2 || std::strcmp(argv[i], "raw") != 0) return Usage();

  std::string error;
  std::optional<Dictionary> request = ctl::DictionaryFromJson(argv[i + 1], error);
  if (!request) {
    std::fprintf(stderr, "privhelperctl: %s\n", error.c_str());
    return 2;
  }
  std::unique_ptr<client::Client> connection = client::Client::Connect(socket_path, error);
  if (!connection) {
    std::fprintf(stderr, "privhelperctl: %s\n", error.c_str());
    return 1;
  }
  const std::optional<std::uint64_t> id = connection->Send(*request, want_reply);
  if (!id) {
    std::fprintf(stderr, "privhelperctl: the daemon closed the connection\n");
    return 1;
  }
  if (!want_reply) {
    // Stay alive until the daemon is done with us: it admits live processes only.
    if (connection->FinishAndWaitClosed(std::chrono::seconds(timeout_seconds))) return 0;
    std::fprintf(stderr, "privhelperctl: the daemon kept the connection open for %ld s\n", timeout_seconds);
    return 1;
  }
  Dictionary reply;
  switch (connection->AwaitReply(*id, std::chrono::seconds(timeout_seconds), reply)) {
    case client::AwaitStatus::kReply:
      std::printf("%s\n", ctl::ToJson(Value(std::move(reply))).c_str());
      return 0;
    case client::AwaitStatus::kTimeout:
      std::fprintf(stderr, "privhelperctl: no reply within %ld s\n", timeout_seconds);
      return 1;
    case client::AwaitStatus::kClosed:
      break;
  }
  std::fprintf(stderr, "privhelperctl: the daemon closed the connection without a reply\n");
  return 1;
}
