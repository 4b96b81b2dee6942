// Requests written as JSON, replies printed as JSON. Byte data travels as
// {"$data": "<hex>"}; a received descriptor prints as {"$fd": N}. Every string printed
// (keys too) is escaped as text for people is (EscapeText): a script that prints a
// process's name must not hand a terminal its controls.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include <privhelper/text.h>
#include <privhelper/value.h>

namespace privhelper::ctl {

// A JSON object as a request; nothing (and `error` set) when it is not one.
std::optional<Dictionary> DictionaryFromJson(std::string_view text, std::string& error);

// One line, ", " and ": " between items, keys in the order received.
std::string ToJson(const Value& value);

// One line, as nlohmann's compact form. `breaks` as for EscapeText: kKeep for a tool's
// multi-line output, whose line breaks JSON escapes in its own way.
std::string DumpJson(const nlohmann::ordered_json& json, LineBreaks breaks = LineBreaks::kEscape);

}  // namespace privhelper::ctl
