// The message model: the typed values that requests and replies carry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <privhelper/unique_fd.h>

namespace privhelper {

// One open descriptor shared by the values that carry it: its UniqueFd closes it when
// the last holder lets go.
class Descriptor {
 public:
  // Takes ownership of `fd` as it is.
  static std::shared_ptr<const Descriptor> Adopt(int fd);
  // A close-on-exec duplicate of `fd`; null when the duplicate cannot be made.
  static std::shared_ptr<const Descriptor> Duplicate(int fd);

  explicit Descriptor(int fd) : fd_(fd) {}

  int get() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

using DescriptorRef = std::shared_ptr<const Descriptor>;

struct Value;
class Dictionary;
using Array = std::vector<Value>;
using Data = std::vector<std::uint8_t>;
struct Null {
  bool operator==(const Null&) const = default;
};

// String keys in insertion order: a reply's fields reach the peer in the order set.
class Dictionary {
 public:
  Dictionary() = default;
  Dictionary(std::initializer_list<std::pair<std::string, Value>> items);

  // Replaces the value of an existing key in place; appends a new key.
  void Set(std::string_view key, Value value);
  const Value* Find(std::string_view key) const;
  // Appends without looking for the key: for a caller that has made sure it is new.
  void Append(std::string key, Value value);
  // Room for `count` items, so that filling a map of known size allocates once.
  void Reserve(std::size_t count);

  // A value of another type than the one read counts as absent.
  const std::string* GetString(std::string_view key) const;
  std::int64_t GetInt64(std::string_view key) const;

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  const std::vector<std::pair<std::string, Value>>& items() const;

  bool operator==(const Dictionary& other) const;

 private:
  std::vector<std::pair<std::string, Value>> items_;
};

struct Value {
  using Variant = std::variant<Null, std::string, std::int64_t, std::uint64_t, bool, double,
                               Data, Array, Dictionary, DescriptorRef>;
  Variant v;

  Value() : v(Null{}) {}
  Value(Null n) : v(n) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(std::int64_t i) : v(i) {}
  Value(int i) : v(static_cast<std::int64_t>(i)) {}
  Value(std::uint64_t u) : v(u) {}
  Value(bool b) : v(b) {}
  Value(double d) : v(d) {}
  Value(Data d) : v(std::move(d)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Dictionary d) : v(std::move(d)) {}
  Value(DescriptorRef fd) : v(std::move(fd)) {}

  template <typename T>
  const T* get_if() const { return std::get_if<T>(&v); }

  // Descriptors compare by identity of the holder.
  bool operator==(const Value& other) const { return v == other.v; }
};

}  // namespace privhelper
