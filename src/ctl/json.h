// Requests written as JSON, replies printed as JSON. Byte data travels as
// {"$data": "<hex>"}; a received descriptor prints as {"$fd": N}.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <privhelper/value.h>

namespace privhelper::ctl {

// A JSON object as a request; nothing (and `error` set) when it is not one.
std::optional<Dictionary> DictionaryFromJson(std::string_view text, std::string& error);

// One line, ", " and ": " between items, keys in the order received.
std::string ToJson(const Value& value);

}  // namespace privhelper::ctl
