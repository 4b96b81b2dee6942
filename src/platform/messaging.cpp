/*
 * Ties an empty reply to its request through the request's id.
 */
#include "platform/messaging.h"

namespace privhelper {

std::optional<Reply> xpc_dictionary_create_reply(const Request& request) {
  if (request.id == 0) return std::nullopt;
  return Reply{request.id, {}};
}

}  // namespace privhelper
