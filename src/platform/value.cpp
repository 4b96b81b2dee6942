/*
 * Keeps key/value pairs in a flat vector in insertion order and finds keys by a linear scan from
 * the front. Set replaces the first match in place or adds at the end, while Append adds without
 * looking, so a repeated key stays hidden from Find and the getters but still shows in items and
 * in comparison.
 */
#include "platform/value.h"

#include <algorithm>

namespace privhelper {

Dictionary::Dictionary(std::initializer_list<std::pair<std::string, Value>> items) {
  for (const auto& [key, value] : items) Set(key, value);
}

void Dictionary::Set(std::string_view key, Value value) {
  for (auto& item : items_) {
    if (item.first == key) {
      item.second = std::move(value);
      return;
    }
  }
  items_.emplace_back(std::string(key), std::move(value));
}

void Dictionary::Append(std::string key, Value value) {
  items_.emplace_back(std::move(key), std::move(value));
}

void Dictionary::Reserve(std::size_t count) { items_.reserve(count); }

// The pointer refers into the vector, so adding an entry may invalidate it.
const Value* Dictionary::Find(std::string_view key) const {
  for (const auto& item : items_) {
    if (item.first == key) return &item.second;
  }
  return nullptr;
}

const std::string* Dictionary::GetString(std::string_view key) const {
  const Value* value = Find(key);
  return value ? value->get_if<std::string>() : nullptr;
}

// An absent key, a value of another type and a stored 0 all give 0.
std::int64_t Dictionary::GetInt64(std::string_view key) const {
  const Value* value = Find(key);
  if (value == nullptr) return 0;
  const std::int64_t* i = value->get_if<std::int64_t>();
  return i ? *i : 0;
}

std::size_t Dictionary::size() const { return items_.size(); }

const std::vector<std::pair<std::string, Value>>& Dictionary::items() const { return items_; }

// Order counts: the same pairs added in another order compare unequal.
bool Dictionary::operator==(const Dictionary& other) const { return items_ == other.items_; }

}  // namespace privhelper
