/*
 * Builds a reply in an optional that stays empty when none is wanted. The typed setters wrap their
 * values and pass them through SetValue, whose one check covers them all; Send hands the reply to
 * the connection, so fields must be set before it.
 */
#include "service/reply_envelope.h"

#include <utility>

namespace privhelper {

std::string ReplyTag(std::string_view command_key) {
  std::string tag = "reply_";
  tag.append(command_key);
  return tag;
}

ReplyEnvelope::ReplyEnvelope(const Request& request, Connection& remote)
    : remote_(remote), reply_(xpc_dictionary_create_reply(request)) {}

ReplyEnvelope& ReplyEnvelope::SetValue(std::string_view key, Value value) {
  if (reply_) reply_->body.Set(key, std::move(value));
  return *this;
}

ReplyEnvelope& ReplyEnvelope::SetString(std::string_view key, std::string_view value) {
  return SetValue(key, Value(std::string(value)));
}

ReplyEnvelope& ReplyEnvelope::SetInt64(std::string_view key, std::int64_t value) {
  return SetValue(key, Value(value));
}

ReplyEnvelope& ReplyEnvelope::SetData(std::string_view key, Data value) {
  return SetValue(key, Value(std::move(value)));
}

ReplyEnvelope& ReplyEnvelope::SetFd(std::string_view key, DescriptorRef fd) {
  return SetValue(key, Value(std::move(fd)));
}

// For the key "kill" and status 0 this sets "reply_kill" to "reply_kill" and "result" to 1; status
// -1 gives "result" 0.
ReplyEnvelope& ReplyEnvelope::SetTagAndResult(std::string_view command_key, std::int32_t status) {
  const std::string tag = ReplyTag(command_key);
  SetString(tag, tag);
  return SetInt64("result", ResultField(status));
}

void ReplyEnvelope::Send() {
  if (!reply_) return;
  remote_.xpc_connection_send_message(std::move(*reply_));
  // A moved-from optional still counts as holding a value, so the reset is what turns later calls
  // into no-ops.
  reply_.reset();
}

}  // namespace privhelper
