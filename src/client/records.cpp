#include "ctl/records.h"

#include <cstring>
#include <type_traits>

namespace privhelper::ctl {
namespace {

// Walks a record's fields over its bytes, little-endian, in order.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  template <typename T>
  void operator()(const char*, T& field, Unit) {
    if constexpr (std::is_integral_v<T>) {
      using U = std::make_unsigned_t<T>;
      if (!Take(sizeof(T))) return;
      U value = 0;
      for (std::size_t i = 0; i < sizeof(T); ++i) {
        value = static_cast<U>(value | (static_cast<U>(data_[offset_ - sizeof(T) + i]) << (8 * i)));
      }
      field = static_cast<T>(value);
    } else {
      ReadFixed(field);
    }
  }

  std::size_t offset() const { return offset_; }
  bool overran() const { return overran_; }

 private:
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
  return !reader.overran() && reader.offset() == size;
}

template <typename Record>
std::optional<Record> DecodeRecord(const Data& bytes, const char* what, std::string& error) {
  Record record;
  if (bytes.size() != Record::kSize || !DecodeInto(bytes.data(), bytes.size(), record)) {
    error = std::string(what) + " record of " + std::to_string(bytes.size()) + " bytes, expected " +
            std::to_string(Record::kSize);
    return std::nullopt;
  }
  return record;
}

// The NUL-terminated string at `offset`; nothing when no NUL ends it.
std::optional<std::string> StringAt(const Data& bytes, std::size_t& offset) {
  const auto* start = bytes.data() + offset;
  const void* nul = std::memchr(start, 0, bytes.size() - offset);
  if (nul == nullptr) return std::nullopt;
  const auto length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - start);
  std::string text(reinterpret_cast<const char*>(start), length);
  offset += length + 1;
  return text;
}

}  // namespace

std::optional<BsdInfo> DecodeBsdInfo(const Data& bytes, std::string& error) {
  return DecodeRecord<BsdInfo>(bytes, "pidinfo", error);
}

std::optional<TaskInfo> DecodeTaskInfo(const Data& bytes, std::string& error) {
  return DecodeRecord<TaskInfo>(bytes, "taskinfo", error);
}

std::optional<RegionInfo> DecodeRegionInfo(const Data& bytes, std::string& error) {
  return DecodeRecord<RegionInfo>(bytes, "regioninfo", error);
}

std::optional<RusageInfo> DecodeRusageInfo(const Data& bytes, std::string& error) {
  return DecodeRecord<RusageInfo>(bytes, "rusage", error);
}

std::optional<TaskAllInfo> DecodeTaskAllInfo(const Data& bytes, std::string& error) {
  TaskAllInfo record;
  if (bytes.size() != TaskAllInfo::kSize ||
      !DecodeInto(bytes.data(), BsdInfo::kSize, record.pidinfo) ||
      !DecodeInto(bytes.data() + BsdInfo::kSize, TaskInfo::kSize, record.taskinfo)) {
    error = "taskallinfo record of " + std::to_string(bytes.size()) + " bytes, expected " +
            std::to_string(TaskAllInfo::kSize);
    return std::nullopt;
  }
  return record;
}

std::optional<ArgumentBlock> DecodeArgumentBlock(const Data& bytes, std::string& error) {
  if (bytes.size() < 4) {
    error = "argument block of " + std::to_string(bytes.size()) + " bytes has no argument count";
    return std::nullopt;
  }
  const std::int32_t argc = static_cast<std::int32_t>(
      std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) |
      (std::uint32_t{bytes[3]} << 24));
  if (argc < 0) {
    error = "argument block with a negative argument count";
    return std::nullopt;
  }
  ArgumentBlock block;
  std::size_t offset = 4;
  std::optional<std::string> executable = StringAt(bytes, offset);
  if (!executable) {
    error = "argument block: the executable path has no terminator";
    return std::nullopt;
  }
  block.executable = std::move(*executable);
  const std::size_t aligned = (offset + 7) / 8 * 8;
  if (aligned > bytes.size() && argc > 0) {
    error = "argument block ends inside the padding after the executable path";
    return std::nullopt;
  }
  for (; offset < aligned && offset < bytes.size(); ++offset) {
    if (bytes[offset] != 0) {
      error = "argument block: padding after the executable path is not NUL";
      return std::nullopt;
    }
  }
  for (std::int32_t i = 0; i < argc; ++i) {
    std::optional<std::string> argument =
        offset < bytes.size() ? StringAt(bytes, offset) : std::nullopt;
    if (!argument) {
      error = "argument block holds " + std::to_string(i) + " of " + std::to_string(argc) +
              " arguments";
      return std::nullopt;
    }
    block.arguments.push_back(std::move(*argument));
  }
  while (offset < bytes.size()) {
    std::optional<std::string> variable = StringAt(bytes, offset);
    if (!variable) {
      error = "argument block: the last environment string has no terminator";
      return std::nullopt;
    }
    block.environment.push_back(std::move(*variable));
  }
  return block;
}

std::optional<std::vector<OpenFile>> DecodeOpenFiles(const Dictionary& reply, std::string& error) {
  const Value* fds = reply.Find("pidfds");
  const Value* paths = reply.Find("pidfiles");
  const Array* fd_list = fds != nullptr ? fds->get_if<Array>() : nullptr;
  const Array* path_list = paths != nullptr ? paths->get_if<Array>() : nullptr;
  if (fd_list == nullptr || path_list == nullptr) {
    error = "the reply lacks the \"pidfds\" and \"pidfiles\" lists";
    return std::nullopt;
  }
  if (fd_list->size() != path_list->size()) {
    error = "the reply's lists differ in length (" + std::to_string(fd_list->size()) + " and " +
            std::to_string(path_list->size()) + ")";
    return std::nullopt;
  }
  std::vector<OpenFile> files;
  for (std::size_t i = 0; i < fd_list->size(); ++i) {
    const std::int64_t* fd = (*fd_list)[i].get_if<std::int64_t>();
    const std::string* path = (*path_list)[i].get_if<std::string>();
    if (fd == nullptr || path == nullptr) {
      error = "entry " + std::to_string(i) + " of the reply's lists has the wrong type";
      return std::nullopt;
    }
    files.push_back({*fd, *path});
  }
  return files;
}

std::optional<ProcessorCounts> DecodeProcessorCounts(const Dictionary& reply, std::string& error) {
  const Value* value = reply.Find("cpuinfo");
  const Dictionary* info = value != nullptr ? value->get_if<Dictionary>() : nullptr;
  if (info == nullptr) {
    error = "the reply lacks the \"cpuinfo\" dictionary";
    return std::nullopt;
  }
  ProcessorCounts counts;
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
      error = std::string("\"cpuinfo\" lacks the integer \"") + key + "\"";
      return std::nullopt;
    }
    *out = *number;
  }
  return counts;
}

TaggedData TaggedRecord(const Dictionary& reply, const std::string& key) {
  TaggedData out;
  const std::string tag = "reply_" + key;
  const std::string* tag_value = reply.GetString(tag);
  if (tag_value == nullptr || *tag_value != tag) {
    out.error = "the reply is not tagged \"" + tag + "\"";
    return out;
  }
  if (reply.GetInt64("result") != 1) {
    out.outcome = TaggedData::kFailed;
    return out;
  }
  const Value* value = reply.Find(key);
  out.data = value != nullptr ? value->get_if<Data>() : nullptr;
  if (out.data == nullptr) {
    out.error = "the reply carries no \"" + key + "\" data";
    return out;
  }
  out.outcome = TaggedData::kData;
  return out;
}

}  // namespace privhelper::ctl
