#include "ctl/json.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/text_escape.h"

namespace privhelper::ctl {
namespace {

using Json = nlohmann::ordered_json;

// Two digits make one byte, high half first: "1aFf" gives 26 and 255. Empty text succeeds with
// empty data. After a bad digit `out` still holds the bytes before it, so use it only when the
// result is true.
bool HexToData(const std::string& hex, Data& out) {
  if (hex.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = nibble(hex[i]);
    const int low = nibble(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return true;
}

// The innermost failure sets `error`; the outer levels pass it up untouched and drop what they had
// built.
std::optional<Value> FromJson(const Json& json, std::string& error) {
  switch (json.type()) {
    case Json::value_t::null:
      return Value(Null{});
    case Json::value_t::boolean:
      return Value(json.get<bool>());
    case Json::value_t::number_integer:
      return Value(json.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      const auto u = json.get<std::uint64_t>();
      // The parser types numbers without a minus sign as unsigned. They become signed where they
      // fit, so 5 and -5 arrive as the same type; 9223372036854775808 is the first to stay
      // unsigned.
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<std::int64_t>(u));
      return Value(u);
    }
    case Json::value_t::number_float:
      return Value(json.get<double>());
    case Json::value_t::string:
      return Value(json.get<std::string>());
    case Json::value_t::array: {
      Array array;
      for (const Json& item : json) {
        std::optional<Value> value = FromJson(item, error);
        if (!value) return std::nullopt;
        array.push_back(std::move(*value));
      }
      return Value(std::move(array));
    }
    case Json::value_t::object: {
      // Only a sole "$data" member holding a string means bytes; {"$data": 5}, or a second key
      // beside it, stays a dictionary. The contains() test must come first, as [] on a const
      // object needs an existing key.
      if (json.size() == 1 && json.contains("$data") && json["$data"].is_string()) {
        Data data;
        if (!HexToData(json["$data"].get<std::string>(), data)) {
          error = "\"$data\" needs an even number of hex digits";
          return std::nullopt;
        }
        return Value(std::move(data));
      }
      Dictionary dictionary;
      for (const auto& [key, item] : json.items()) {
        std::optional<Value> value = FromJson(item, error);
        if (!value) return std::nullopt;
        dictionary.Set(key, std::move(*value));
      }
      return Value(std::move(dictionary));
    }
    default:
      error = "unsupported JSON value";
      return std::nullopt;
  }
}

void AppendString(std::string& out, const std::string& text) {
  out += Json(EscapeText(text)).dump();
}

Json Escaped(const Json& json, LineBreaks breaks) {
  if (json.is_string()) return EscapeText(json.get_ref<const std::string&>(), breaks);
  if (json.is_array()) {
    Json out = Json::array();
    for (const Json& item : json) out.push_back(Escaped(item, breaks));
    return out;
  }
  if (json.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : json.items()) out[EscapeText(key)] = Escaped(item, breaks);
    return out;
  }
  return json;
}

void Append(std::string& out, const Value& value) {
  // A type added to Value needs its own branch: without one this still compiles and writes nothing
  // for it.
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendString(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          // The library keeps 1.0 as "1.0", so it reads back as a float, and writes NaN and
          // infinity as null, which JSON has no numbers for.
          out += Json(v).dump();
        } else if constexpr (std::is_same_v<T, Data>) {
          static const char* const kHex = "0123456789abcdef";
          out += "{\"$data\": \"";
          for (std::uint8_t byte : v) {
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
          }
          out += "\"}";
        } else if constexpr (std::is_same_v<T, Array>) {
          out += '[';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i != 0) out += ", ";
            Append(out, v[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, Dictionary>) {
          out += '{';
          bool first = true;
          for (const auto& [key, item] : v.items()) {
            if (!first) out += ", ";
            first = false;
            AppendString(out, key);
            out += ": ";
            Append(out, item);
          }
          out += '}';
        } else if constexpr (std::is_same_v<T, DescriptorRef>) {
          // An empty reference prints as -1.
          out += "{\"$fd\": " + std::to_string(v ? v->get() : -1) + "}";
        }
      },
      value.v);
}

}  // namespace

std::optional<Dictionary> DictionaryFromJson(std::string_view text, std::string& error) {
  // The last argument turns exceptions off: bad text comes back as a discarded value.
  Json json = Json::parse(text.begin(), text.end(), nullptr, false);
  if (json.is_discarded()) {
    error = "not valid JSON";
    return std::nullopt;
  }
  if (!json.is_object()) {
    error = "the request must be a JSON object";
    return std::nullopt;
  }
  std::optional<Value> value = FromJson(json, error);
  if (!value) return std::nullopt;
  // {"$data": "00ff"} passes the object test above but FromJson makes it Data, so the type is
  // checked again.
  if (const Dictionary* dictionary = value->get_if<Dictionary>()) return *dictionary;
  error = "the request must be a JSON object, not byte data";
  return std::nullopt;
}

std::string ToJson(const Value& value) {
  std::string out;
  Append(out, value);
  return out;
}

std::string DumpJson(const Json& json, LineBreaks breaks) { return Escaped(json, breaks).dump(); }

}  // namespace privhelper::ctl
