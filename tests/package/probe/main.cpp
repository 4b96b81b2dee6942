// Asks the daemon at argv[1] for pid 1's name and says what came of it: "name NAME", or
// "refused" when admission turned it away (the packaged daemon admits privhelperctl
// alone), or the error's kind and message.
#include <privhelper/client.h>

#include <cstdio>

int main(int argc, char** argv) {
  privhelper::ClientOptions options;
  if (argc > 1) options.socket_path = argv[1];
  auto client = privhelper::Client::Connect(options);
  if (!client) {
    std::printf("%s: %s\n", privhelper::ErrorKindName(client.error().kind), client.error().message.c_str());
    return 3;
  }
  auto name = client->Name(1);
  if (!name) {
    if (name.error().kind == privhelper::ErrorKind::kRefused) {
      std::printf("refused\n");
      return 4;
    }
    std::printf("%s: %s\n", privhelper::ErrorKindName(name.error().kind), name.error().message.c_str());
    return 1;
  }
  std::printf("name %s\n", name->c_str());
  return 0;
}
