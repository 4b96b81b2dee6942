/*
 * Turns the bytes and dictionaries of a reply into typed records, and gives an error instead of a
 * half-filled record when something does not fit. For the fixed-size records, DecodeRecord checks
 * the size and passes a Reader to the record's Fields, so the order in which Fields names its
 * members is the byte layout. The argument block and the list replies vary in length and are
 * walked by hand. TaggedRecord finds a record's bytes in a reply and gives a pointer into that
 * reply, which must therefore outlive the result.
 */
#include <privhelper/records.h>

#include <cstring>
#include <optional>
#include <type_traits>

namespace privhelper {
namespace {

// Walks a record's fields over its bytes, little-endian, in order.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // The name and unit are ignored: the field's type alone decides how many bytes are taken and how
  // they are read. A field that no longer fits keeps the value it had.
  template <typename T>
  void operator()(const char*, T& field, Unit) {
    if constexpr (std::is_integral_v<T>) {
      using U = std::make_unsigned_t<T>;
      if (!Take(sizeof(T))) return;
      U value = 0;
      for (std::size_t i = 0; i < sizeof(T); ++i) {
        // Take has already moved offset_ past the field, so its bytes start at offset_ -
        // sizeof(T). For a 16-bit field the bytes 34 12 (hex) give 0x34 first, then 0x12 shifted
        // by 8 is added, making 0x1234 whatever the host's byte order.
        value = static_cast<U>(value | (static_cast<U>(data_[offset_ - sizeof(T) + i]) << (8 * i)));
      }
      // The value is put together unsigned and converted only here, so a set top bit becomes the
      // sign: FE FF read into a signed 16-bit field gives -2.
      field = static_cast<T>(value);
    } else {
      ReadFixed(field);
    }
  }

  std::size_t offset() const { return offset_; }
  bool overran() const { return overran_; }

 private:
  // Claims the next n bytes. offset_ never passes size_, so the subtraction cannot wrap. Once one
  // field has not fitted, later ones are refused too, even if they are small enough, because they
  // would be read from the wrong place.
  bool Take(std::size_t n) {
    if (overran_ || size_ - offset_ < n) {
      overran_ = true;
      return false;
    }
    offset_ += n;
    return true;
  }

  template <std::size_t N>
  void ReadFixed(FixedText<N>& field) {
    if (!Take(N)) return;
    const char* start = reinterpret_cast<const char*>(data_ + offset_ - N);
    // The text ends at its first NUL, or after N bytes when it fills the whole field and has no
    // terminator.
    field.value.assign(start, strnlen(start, N));
  }

  template <std::size_t N>
  void ReadFixed(FixedBytes<N>& field) {
    if (!Take(N)) return;
    std::memcpy(field.value.data(), data_ + offset_ - N, N);
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
  bool overran_ = false;
};

template <typename Record>
bool DecodeInto(const std::uint8_t* data, std::size_t size, Record& record) {
  Reader reader(data, size);
  record.Fields(reader);
  // Leftover bytes fail as well as missing ones, so a Fields list that does not add up to the
  // given size is refused.
  return !reader.overran() && reader.offset() == size;
}

Error Undecodable(std::string message) { return {ErrorKind::kUndecodable, std::move(message)}; }

template <typename Record>
Result<Record> DecodeRecord(const Data& bytes, const char* what) {
  Record record;
  if (bytes.size() != Record::kSize || !DecodeInto(bytes.data(), bytes.size(), record)) {
    return Undecodable(std::string(what) + " record of " + std::to_string(bytes.size()) +
                       " bytes, expected " + std::to_string(Record::kSize));
  }
  return record;
}

// The NUL-terminated string at `offset`; nothing when no NUL ends it.
std::optional<std::string> StringAt(const Data& bytes, std::size_t& offset) {
  // The offset must not be beyond the end, since the remaining length is an unsigned difference.
  const auto* start = bytes.data() + offset;
  const void* nul = std::memchr(start, 0, bytes.size() - offset);
  if (nul == nullptr) return std::nullopt;
  const auto length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - start);
  std::string text(reinterpret_cast<const char*>(start), length);
  // Steps over the NUL as well, so the next call starts at the next string: "ab" at offset 4
  // leaves the offset at 7. When no NUL is found the offset stays where it was.
  offset += length + 1;
  return text;
}

}  // namespace

Result<BsdInfo> DecodeBsdInfo(const Data& bytes) {
  return DecodeRecord<BsdInfo>(bytes, "pidinfo");
}

Result<TaskInfo> DecodeTaskInfo(const Data& bytes) {
  return DecodeRecord<TaskInfo>(bytes, "taskinfo");
}

Result<RegionInfo> DecodeRegionInfo(const Data& bytes) {
  return DecodeRecord<RegionInfo>(bytes, "regioninfo");
}

Result<RusageInfo> DecodeRusageInfo(const Data& bytes) {
  return DecodeRecord<RusageInfo>(bytes, "rusage");
}

Result<TaskAllInfo> DecodeTaskAllInfo(const Data& bytes) {
  TaskAllInfo record;
  // The record is a BsdInfo followed directly by a TaskInfo. The total size is tested first, which
  // keeps both halves inside the data, and each half has its own Reader and must use up exactly
  // its own size.
  if (bytes.size() != TaskAllInfo::kSize ||
      !DecodeInto(bytes.data(), BsdInfo::kSize, record.pidinfo) ||
      !DecodeInto(bytes.data() + BsdInfo::kSize, TaskInfo::kSize, record.taskinfo)) {
    return Undecodable("taskallinfo record of " + std::to_string(bytes.size()) +
                       " bytes, expected " + std::to_string(TaskAllInfo::kSize));
  }
  return record;
}

// The block is a four-byte count, the executable path, NUL padding, that many argument strings,
// and then environment strings up to the end.
Result<ArgumentBlock> DecodeArgumentBlock(const Data& bytes) {
  if (bytes.size() < 4) {
    return Undecodable("argument block of " + std::to_string(bytes.size()) + " bytes has no argument count");
  }
  // Each byte is widened to 32 unsigned bits before its shift, so a high top byte does not
  // overflow a signed int; the sign appears only in the final cast.
  const std::int32_t argc = static_cast<std::int32_t>(
      std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) |
      (std::uint32_t{bytes[3]} << 24));
  if (argc < 0) {
    return Undecodable("argument block with a negative argument count");
  }
  ArgumentBlock block;
  std::size_t offset = 4;
  std::optional<std::string> executable = StringAt(bytes, offset);
  if (!executable) {
    return Undecodable("argument block: the executable path has no terminator");
  }
  block.executable = std::move(*executable);
  // Rounds up to a multiple of 8 counted from the start of the block, the count's four bytes
  // included. A seven-character path ends at offset 12, so the arguments start at 16; an offset of
  // 16 stays 16.
  const std::size_t aligned = (offset + 7) / 8 * 8;
  // With no arguments expected, the block may end before the padding is complete; the loop below
  // then stops at the end of the data.
  if (aligned > bytes.size() && argc > 0) {
    return Undecodable("argument block ends inside the padding after the executable path");
  }
  for (; offset < aligned && offset < bytes.size(); ++offset) {
    if (bytes[offset] != 0) {
      return Undecodable("argument block: padding after the executable path is not NUL");
    }
  }
  for (std::int32_t i = 0; i < argc; ++i) {
    // No string is looked for once the bytes have run out. A count of 3 with only two strings
    // present is reported as 2 of 3 arguments.
    std::optional<std::string> argument =
        offset < bytes.size() ? StringAt(bytes, offset) : std::nullopt;
    if (!argument) {
      return Undecodable("argument block holds " + std::to_string(i) + " of " + std::to_string(argc) +
              " arguments");
    }
    block.arguments.push_back(std::move(*argument));
  }
  // Everything after the arguments counts as environment, and a lone NUL here adds an empty
  // string.
  while (offset < bytes.size()) {
    std::optional<std::string> variable = StringAt(bytes, offset);
    if (!variable) {
      return Undecodable("argument block: the last environment string has no terminator");
    }
    block.environment.push_back(std::move(*variable));
  }
  return block;
}

Result<std::vector<OpenFile>> DecodeOpenFiles(const Dictionary& reply) {
  const Value* fds = reply.Find("pidfds");
  const Value* paths = reply.Find("pidfiles");
  const Array* fd_list = fds != nullptr ? fds->get_if<Array>() : nullptr;
  const Array* path_list = paths != nullptr ? paths->get_if<Array>() : nullptr;
  if (fd_list == nullptr || path_list == nullptr) {
    return Undecodable("the reply lacks the \"pidfds\" and \"pidfiles\" lists");
  }
  // The lists are parallel: entry i of one belongs to entry i of the other, so lists of different
  // lengths cannot be paired.
  if (fd_list->size() != path_list->size()) {
    return Undecodable("the reply's lists differ in length (" + std::to_string(fd_list->size()) + " and " +
            std::to_string(path_list->size()) + ")");
  }
  std::vector<OpenFile> files;
  for (std::size_t i = 0; i < fd_list->size(); ++i) {
    const std::int64_t* fd = (*fd_list)[i].get_if<std::int64_t>();
    const std::string* path = (*path_list)[i].get_if<std::string>();
    if (fd == nullptr || path == nullptr) {
      return Undecodable("entry " + std::to_string(i) + " of the reply's lists has the wrong type");
    }
    files.push_back({*fd, *path});
  }
  return files;
}

Result<ProcessorCounts> DecodeProcessorCounts(const Dictionary& reply) {
  const Value* value = reply.Find("cpuinfo");
  const Dictionary* info = value != nullptr ? value->get_if<Dictionary>() : nullptr;
  if (info == nullptr) {
    return Undecodable("the reply lacks the \"cpuinfo\" dictionary");
  }
  ProcessorCounts counts;
  // Pairs each key with the member it fills. One missing or non-integer entry refuses the whole
  // answer.
  const std::pair<const char*, std::int64_t*> fields[] = {
      {"logical_cpu_max", &counts.logical_cpu_max},
      {"physical_cpu_max", &counts.physical_cpu_max},
      {"logical_cpu", &counts.logical_cpu},
      {"physical_cpu", &counts.physical_cpu},
  };
  for (const auto& [key, out] : fields) {
    const Value* item = info->Find(key);
    const std::int64_t* number = item != nullptr ? item->get_if<std::int64_t>() : nullptr;
    if (number == nullptr) {
      return Undecodable(std::string("\"cpuinfo\" lacks the integer \"") + key + "\"");
    }
    *out = *number;
  }
  return counts;
}

// The tag is checked first, so that a failure is reported only for a reply that belongs to this
// key: "pidinfo" needs an entry "reply_pidinfo" whose text is also "reply_pidinfo". Then "result"
// must be 1, and only after that is the data looked for.
Result<const Data*> TaggedRecord(const Dictionary& reply, const std::string& key) {
  const std::string tag = "reply_" + key;
  const std::string* tag_value = reply.GetString(tag);
  if (tag_value == nullptr || *tag_value != tag) {
    return Undecodable("the reply is not tagged \"" + tag + "\"");
  }
  if (reply.GetInt64("result") != 1) return Error{ErrorKind::kFailed, key + " failed"};
  const Value* value = reply.Find(key);
  const Data* data = value != nullptr ? value->get_if<Data>() : nullptr;
  if (data == nullptr) return Undecodable("the reply carries no \"" + key + "\" data");
  return data;
}

}  // namespace privhelper
