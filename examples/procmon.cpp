// procmon: a tiny process monitor over privhelperd, granted only the record queries by
// its clients.d file (procmon.conf, installed beside this one). Prints every process's
// pid and name; then shows that a command outside its grant is denied, and nothing happens.
//   c++ -std=c++20 procmon.cpp $(pkg-config --cflags --libs privhelper) -o procmon
//   procmon [SOCKET]
#include <privhelper/client.h>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
  auto client = argc > 1 ? privhelper::Client::Connect(argv[1]) : privhelper::Client::Connect();
  if (!client) {
    std::fprintf(stderr, "procmon: %s\n", client.error().message.c_str());
    return 1;
  }
  auto records = client->ScanAll();
  if (!records) {
    std::fprintf(stderr, "procmon: %s\n", records.error().message.c_str());
    return 1;
  }
  for (const auto& record : *records) {
    auto name = client->Name(static_cast<std::int32_t>(record.pidinfo.pid));
    std::printf("%7u %s\n", record.pidinfo.pid, name ? privhelper::EscapeText(*name).c_str() : "?");
  }
  // Not granted: the daemon runs nothing and says so.
  auto kill = client->Kill(::getpid(), 0);
  if (!kill && kill.error().kind == privhelper::ErrorKind::kDenied) {
    std::printf("kill: %s\n", kill.error().message.c_str());
  }
  return 0;
}
