// Every reply is made from its request, filled in field order, sent on the request's
// remote connection and released.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/messaging.h"

namespace privhelper {

// "result": the status widened with its sign, plus one (1 success, 0 failure).
inline std::int64_t ResultField(std::int32_t status) {
  return static_cast<std::int64_t>(status) + 1;
}

// The tag of a tagged reply: "reply_" followed by the command key.
std::string ReplyTag(std::string_view command_key);

class ReplyEnvelope {
 public:
  // Makes the reply. When the sender wants none there is nothing to fill or send, and
  // every call below does nothing.
  ReplyEnvelope(const Request& request, Connection& remote);

  bool has_reply() const { return reply_.has_value(); }

  ReplyEnvelope& SetString(std::string_view key, std::string_view value);
  ReplyEnvelope& SetInt64(std::string_view key, std::int64_t value);
  ReplyEnvelope& SetData(std::string_view key, Data value);
  ReplyEnvelope& SetValue(std::string_view key, Value value);
  // The reply keeps its own hold on the descriptor.
  ReplyEnvelope& SetFd(std::string_view key, DescriptorRef fd);

  // Starts a tagged reply: the tag string, then "result".
  ReplyEnvelope& SetTagAndResult(std::string_view command_key, std::int32_t status);

  // Sends once and releases; later calls do nothing.
  void Send();

 private:
  Connection& remote_;
  std::optional<Reply> reply_;
};

}  // namespace privhelper
