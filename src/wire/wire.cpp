#include "wire/wire.h"

#include <msgpack.hpp>

#include <cstring>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>

#include "platform/messaging.h"

namespace privhelper::wire {

static_assert(kMaxBodyLength == kMaxMessageBody, "the core builds replies to this limit");
static_assert(kRequestLimits.max_body <= kMaxBodyLength && kReplyLimits.max_body == kMaxBodyLength);

namespace {

// Depth counts containers inside the body: the body map is depth 1, a container
// directly inside it depth 2, and so on up to kMaxDepth. The outer [id, reply_to,
// body] array is framing and does not count. Encoder and decoder share this rule.

constexpr std::size_t kDescriptorPayloadLength = 4;

// Appends to the frame's byte vector; stops growing once the body is too big so an
// oversized message costs no more than the limit.
class FrameBuffer {
 public:
  explicit FrameBuffer(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}

  void write(const char* data, std::size_t length) {
    if (overflow_ || length > kHeaderLength + kMaxBodyLength - bytes_.size()) {
      overflow_ = true;
      return;
    }
    bytes_.insert(bytes_.end(), data, data + length);
  }

  bool overflow() const { return overflow_; }

 private:
  std::vector<std::uint8_t>& bytes_;
  bool overflow_ = false;
};

class Encoder {
 public:
  Encoder(FrameBuffer& buffer, std::vector<int>& fds) : buffer_(buffer), packer_(buffer), fds_(fds) {}

  bool Frame(const wire::Frame& frame) {
    packer_.pack_array(3);
    packer_.pack_uint64(frame.id);
    packer_.pack_uint64(frame.reply_to);
    return Map(frame.body, 1) && !buffer_.overflow();
  }

 private:
  bool Fits(std::size_t count) const { return count <= kMaxBodyLength && !buffer_.overflow(); }

  bool String(const std::string& s) {
    if (!Fits(s.size()) || s.find('\0') != std::string::npos) return false;
    const auto length = static_cast<std::uint32_t>(s.size());
    packer_.pack_str(length);
    packer_.pack_str_body(s.data(), length);
    return true;
  }

  bool Map(const Dictionary& map, int depth) {
    if (depth > kMaxDepth || !Fits(map.size())) return false;
    packer_.pack_map(static_cast<std::uint32_t>(map.size()));
    for (const auto& [key, value] : map.items()) {
      if (!String(key) || !Item(value, depth)) return false;
    }
    return true;
  }

  // `depth` is that of the container holding `value`.
  bool Item(const Value& value, int depth) {
    if (const auto* s = value.get_if<std::string>()) return String(*s);
    if (const auto* i = value.get_if<std::int64_t>()) {
      packer_.pack_int64(*i);
      return true;
    }
    if (const auto* u = value.get_if<std::uint64_t>()) {
      packer_.pack_uint64(*u);
      return true;
    }
    if (const auto* b = value.get_if<bool>()) {
      if (*b) {
        packer_.pack_true();
      } else {
        packer_.pack_false();
      }
      return true;
    }
    if (const auto* d = value.get_if<double>()) {
      Float64(*d);
      return true;
    }
    if (const auto* data = value.get_if<Data>()) {
      if (!Fits(data->size())) return false;
      const auto length = static_cast<std::uint32_t>(data->size());
      packer_.pack_bin(length);
      packer_.pack_bin_body(reinterpret_cast<const char*>(data->data()), length);
      return true;
    }
    if (const auto* array = value.get_if<Array>()) {
      if (depth + 1 > kMaxDepth || !Fits(array->size())) return false;
      packer_.pack_array(static_cast<std::uint32_t>(array->size()));
      for (const Value& element : *array) {
        if (!Item(element, depth + 1)) return false;
      }
      return true;
    }
    if (const auto* map = value.get_if<Dictionary>()) return Map(*map, depth + 1);
    if (const auto* fd = value.get_if<DescriptorRef>()) return Fd(*fd);
    packer_.pack_nil();
    return true;
  }

  // Written by hand: the packer turns integral doubles into integers, and a double
  // must arrive as a double.
  void Float64(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof(bits));
    char out[9];
    out[0] = static_cast<char>(0xcb);
    for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
    buffer_.write(out, sizeof(out));
  }

  bool Fd(const DescriptorRef& fd) {
    if (fd == nullptr || fd->get() < 0 || !Fits(fds_.size() + 1)) return false;
    const auto index = static_cast<std::uint32_t>(fds_.size());
    fds_.push_back(fd->get());
    unsigned char payload[kDescriptorPayloadLength];
    StoreBigEndian32(index, payload);
    packer_.pack_ext(kDescriptorPayloadLength, kDescriptorExtType);
    packer_.pack_ext_body(reinterpret_cast<const char*>(payload), kDescriptorPayloadLength);
    return true;
  }

  FrameBuffer& buffer_;
  msgpack::packer<FrameBuffer> packer_;
  std::vector<int>& fds_;
};

// What a key costs in the set that finds duplicates in a large map, besides its bytes.
constexpr std::size_t kSetEntryCost = 64;

// Builds the frame straight from parser events; any rule broken stops the parse.
class Decoder {
 public:
  Decoder(const std::uint8_t* data, std::size_t length, const std::vector<DescriptorRef>& fds,
          const DecodeLimits& limits)
      : data_(data),
        length_(length),
        fds_(fds),
        budget_(static_cast<std::size_t>(DecodeBudget(length, limits))),
        elements_left_(limits.elements == 0 ? std::numeric_limits<std::uint64_t>::max()
                                            : limits.elements) {
    // The outer array and the body map, and a nested container or two, without growing.
    stack_.reserve(4);
  }

  bool complete() const { return complete_; }
  wire::Frame& frame() { return frame_; }

  // Parser interface.
  bool visit_nil() { return Scalar(Value()); }
  bool visit_boolean(bool v) { return Scalar(Value(v)); }
  bool visit_positive_integer(std::uint64_t v) {
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Scalar(Value(static_cast<std::int64_t>(v)));
    }
    return Scalar(Value(v));
  }
  bool visit_negative_integer(std::int64_t v) { return Scalar(Value(v)); }
  bool visit_float32(float v) { return Scalar(Value(static_cast<double>(v))); }
  bool visit_float64(double v) { return Scalar(Value(v)); }
  bool visit_str(const char* v, std::uint32_t size) {
    Advance(v, size);
    if (!Charge(size)) return false;
    if (size != 0 && std::memchr(v, '\0', size) != nullptr) return false;
    return Emit(Value(size == 0 ? std::string() : std::string(v, size)));
  }
  bool visit_bin(const char* v, std::uint32_t size) {
    Advance(v, size);
    if (!Charge(size)) return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(v);
    return Emit(Value(size == 0 ? Data() : Data(bytes, bytes + size)));
  }
  // `v` is the type byte followed by the payload; `size` counts both.
  bool visit_ext(const char* v, std::uint32_t size) {
    Advance(v, size);
    if (size != 1 + kDescriptorPayloadLength || static_cast<std::int8_t>(v[0]) != kDescriptorExtType) {
      return false;
    }
    const std::uint32_t index =
        LoadBigEndian32(reinterpret_cast<const unsigned char*>(v + 1));
    if (index >= fds_.size() || fds_[index] == nullptr) return false;
    return Emit(Value(fds_[index]));
  }
  bool start_array(std::uint32_t count) { return Open(Node::kArray, count, count); }
  bool start_array_item() { return Take(); }
  bool end_array_item() { return true; }
  bool end_array() { return Close(); }
  bool start_map(std::uint32_t count) { return Open(Node::kMap, count, 2 * std::uint64_t{count}); }
  bool start_map_key() { return Take(); }
  bool end_map_key() { return true; }
  bool start_map_value() { return Take(); }
  bool end_map_value() { return true; }
  bool end_map() { return Close(); }
  void parse_error(std::size_t, std::size_t) {}
  void insufficient_bytes(std::size_t, std::size_t) {}
  bool referenced() const { return false; }
  void set_referenced(bool) {}

 private:
  struct Node {
    enum Kind { kOuter, kArray, kMap } kind;
    Array array;
    Dictionary map;
    std::string key;
    // Keys seen, once a map is too large for a scan per key to stay cheap.
    std::unordered_set<std::string> seen_keys;
    bool expecting_key = true;
    std::uint32_t outer_index = 0;
  };
  // A byte is one value, key or container header: its slot in its parent, its own node
  // and, for a key, its entry in the duplicate set (its bytes are counted as they come).
  static_assert(sizeof(Node) + sizeof(std::pair<std::string, Value>) + kSetEntryCost + 2 <= kDecodedPerByte,
                "a byte may decode to more than the budget's bound");

  // A lower bound of the bytes read so far: every event costs at least its header
  // byte; strings, bins and exts tell where they end (an empty one may point
  // earlier, which keeps the bound).
  void Advance(const char* payload, std::uint32_t size) {
    if (payload != nullptr) {
      consumed_ = static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(payload) - data_) + size;
    } else {
      ++consumed_;
    }
  }

  bool Scalar(Value value) {
    ++consumed_;
    return Emit(std::move(value));
  }

  // Every element still owed by an open container needs a byte of its own: a count
  // the remaining bytes cannot hold is refused before anything is sized after it.
  bool Open(Node::Kind kind, std::uint32_t count, std::uint64_t elements) {
    ++consumed_;
    const std::size_t remaining = consumed_ < length_ ? length_ - consumed_ : 0;
    if (elements > remaining || owed_ > remaining - elements) return false;
    if (elements > elements_left_) return false;
    elements_left_ -= elements;
    if (stack_.empty()) {
      if (kind != Node::kArray || count != 3) return false;
      kind = Node::kOuter;
    } else {
      // Depth of the new container; the outer array does not count.
      if (static_cast<int>(stack_.size()) > kMaxDepth) return false;
      if (!Accepts(kind)) return false;
    }
    // Every element is paid for before anything is sized after the count.
    const std::size_t element_cost = kind == Node::kMap ? sizeof(std::pair<std::string, Value>)
                                                          : sizeof(Value);
    if (!Charge(sizeof(Node)) || !Charge(std::uint64_t{count} * element_cost)) return false;
    owed_ += elements;
    Node& node = stack_.emplace_back();
    node.kind = kind;
    if (kind == Node::kArray) node.array.reserve(count);
    if (kind == Node::kMap) node.map.Reserve(count);
    return true;
  }

  // Takes `bytes` from the budget; false once it is spent.
  bool Charge(std::uint64_t bytes) {
    if (bytes > budget_ - spent_) return false;
    spent_ += static_cast<std::size_t>(bytes);
    return true;
  }

  // Can the top container take a value of this kind next?
  bool Accepts(Node::Kind kind) const {
    const Node& top = stack_.back();
    switch (top.kind) {
      case Node::kOuter:
        return top.outer_index == 2 && kind == Node::kMap;
      case Node::kMap:
        return !top.expecting_key;
      case Node::kArray:
        return true;
    }
    return false;
  }

  bool Take() {
    --owed_;
    return true;
  }

  bool Close() {
    Node node = std::move(stack_.back());
    stack_.pop_back();
    spent_ -= sizeof(Node);  // its contents live on in the value it becomes
    if (node.kind == Node::kOuter) {
      complete_ = true;
      return true;
    }
    if (node.kind == Node::kArray) return Emit(Value(std::move(node.array)));
    return Emit(Value(std::move(node.map)));
  }

  bool Emit(Value value) {
    if (stack_.empty()) return false;
    Node& top = stack_.back();
    switch (top.kind) {
      case Node::kOuter:
        return EmitOuter(top, std::move(value));
      case Node::kArray:
        top.array.push_back(std::move(value));
        return true;
      case Node::kMap:
        if (top.expecting_key) {
          std::string* key = std::get_if<std::string>(&value.v);
          if (key == nullptr) return false;
          top.key = std::move(*key);
          top.expecting_key = false;
          return true;
        }
        top.expecting_key = true;
        if (!FirstTimeKey(top)) return false;
        top.map.Append(std::move(top.key), std::move(value));
        return true;
    }
    return false;
  }

  // Small maps are scanned; a large one gets a set, so a body of millions of keys
  // costs linear time rather than quadratic. The set's copy of a key is paid for too.
  bool FirstTimeKey(Node& map_node) {
    constexpr std::size_t kScanLimit = 32;
    if (map_node.map.size() < kScanLimit) return map_node.map.Find(map_node.key) == nullptr;
    if (map_node.seen_keys.empty()) {
      for (const auto& item : map_node.map.items()) {
        if (!Charge(kSetEntryCost + item.first.size())) return false;
        map_node.seen_keys.insert(item.first);
      }
    }
    if (!Charge(kSetEntryCost + map_node.key.size())) return false;
    return map_node.seen_keys.insert(map_node.key).second;
  }

  bool EmitOuter(Node& outer, Value value) {
    const std::uint32_t index = outer.outer_index++;
    if (index == 2) {
      Dictionary* body = std::get_if<Dictionary>(&value.v);
      if (body == nullptr) return false;
      frame_.body = std::move(*body);
      return true;
    }
    std::uint64_t number = 0;
    if (const auto* u = value.get_if<std::uint64_t>()) {
      number = *u;
    } else if (const auto* i = value.get_if<std::int64_t>(); i != nullptr && *i >= 0) {
      number = static_cast<std::uint64_t>(*i);
    } else {
      return false;
    }
    (index == 0 ? frame_.id : frame_.reply_to) = number;
    return true;
  }

  const std::uint8_t* data_;
  std::size_t length_;
  const std::vector<DescriptorRef>& fds_;
  std::vector<Node> stack_;
  std::size_t consumed_ = 0;
  std::uint64_t owed_ = 0;
  const std::size_t budget_;
  std::size_t spent_ = 0;
  std::uint64_t elements_left_;
  bool complete_ = false;
  wire::Frame frame_;
};

}  // namespace

bool EncodeFrame(const Frame& frame, EncodedFrame& out) {
  out.bytes.clear();
  out.fds.clear();
  try {
    // Most frames fit; the rest grow from here.
    out.bytes.reserve(256);
    out.bytes.resize(kHeaderLength);
    FrameBuffer buffer(out.bytes);
    Encoder encoder(buffer, out.fds);
    if (!encoder.Frame(frame)) {
      out.bytes.clear();
      out.fds.clear();
      return false;
    }
  } catch (...) {
    out.bytes.clear();
    out.fds.clear();
    return false;
  }
  const auto length = static_cast<std::uint32_t>(out.bytes.size() - kHeaderLength);
  StoreBigEndian32(length, out.bytes.data());
  return true;
}

std::optional<Frame> DecodeBody(const std::uint8_t* data, std::size_t length,
                                const std::vector<DescriptorRef>& fds, const DecodeLimits& limits) {
  if (data == nullptr || length == 0 || length > limits.max_body) return std::nullopt;
  try {
    Decoder decoder(data, length, fds, limits);
    std::size_t offset = 0;
    const bool parsed =
        msgpack::v2::parse(reinterpret_cast<const char*>(data), length, offset, decoder);
    if (!parsed || offset != length || !decoder.complete()) return std::nullopt;
    return std::move(decoder.frame());
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace privhelper::wire
