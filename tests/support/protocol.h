// The protocol as the tests hold the daemon to it, written out here rather than taken
// from the code under test: the order in which command keys are tested, and the keys
// and value types of each command's reply. The dispatcher test, the stress run and the
// dispatcher fuzzer all check against this one copy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <privhelper/value.h>

namespace privhelper::testing {

// "deletehelper" first, "quit" second (the walk goes on after it), then at most one
// command is served.
// tests/commands/command_table_test.cpp holds the table to it, row by row.
inline constexpr auto kDispatchOrder = std::to_array<std::string_view>({
    "deletehelper", "quit",        "powermetrics", "pidfiles",     "requestcpuinfo", "applyboot",
    "throttle",     "setcpucount", "setpriority",  "pidinfo",      "rusage",         "taskinfo",
    "arguments",    "taskallinfo", "taskalltable", "regioninfo",   "pidname",        "kill",
    "isrunning"});

namespace protocol_detail {

template <typename T>
bool Holds(const Dictionary& reply, std::size_t index, std::string_view key) {
  const auto& items = reply.items();
  return index < items.size() && items[index].first == key &&
         items[index].second.get_if<T>() != nullptr;
}

// The key of the single field of an untagged reply, and its type.
template <typename T>
std::string Single(const Dictionary& reply, std::string_view command, std::string_view key) {
  if (reply.size() == 1 && Holds<T>(reply, 0, key)) return {};
  return std::string(command) + " reply is not its one field \"" + std::string(key) + "\"";
}

}  // namespace protocol_detail

// Empty when `reply` has the keys, in order, and the value types of `command`'s reply;
// otherwise what is wrong with it. A tagged reply is its tag ("reply_<command>", the
// tag as its string), "result" (an integer), and its payload only when "result" is 1.
// Values beyond their types (a record's size, an answer's allowed texts) are the
// caller's to judge: they depend on what was asked.
inline std::string ReplyShapeProblem(std::string_view command, const Dictionary& reply) {
  using protocol_detail::Holds;
  using protocol_detail::Single;
  const std::string c(command);
  if (command == "pidname") return Single<std::string>(reply, command, "reply_pidname");
  if (command == "kill") return Single<std::int64_t>(reply, command, "kill");
  if (command == "isrunning") return Single<std::int64_t>(reply, command, "isrunning");
  if (command == "setcpucount") return Single<std::string>(reply, command, "setcpu");
  if (command == "setpriority") return Single<std::string>(reply, command, "setpriority");
  if (command == "throttle") return Single<std::string>(reply, command, "throttle");
  if (command == "applyboot") return Single<std::string>(reply, command, "applyboot");
  if (command == "deletehelper") return Single<std::string>(reply, command, "reply");
  if (command == "requestcpuinfo") {
    if (const std::string problem = Single<Dictionary>(reply, command, "cpuinfo"); !problem.empty()) {
      return problem;
    }
    const Dictionary& info = *reply.items()[0].second.get_if<Dictionary>();
    if (info.size() != 4) return "cpuinfo does not hold four entries";
    for (const auto& [key, value] : info.items()) {
      if (value.get_if<std::int64_t>() == nullptr) return "cpuinfo entry " + key + " is no integer";
    }
    return {};
  }
  const bool tagged = command == "powermetrics" || command == "pidfiles" || command == "pidinfo" ||
                      command == "rusage" || command == "taskinfo" || command == "arguments" ||
                      command == "taskallinfo" || command == "taskalltable" || command == "regioninfo";
  if (!tagged) return c + " has no reply";
  const std::string tag = "reply_" + c;
  const auto& items = reply.items();
  if (!Holds<std::string>(reply, 0, tag) || *items[0].second.get_if<std::string>() != tag) {
    return c + " reply without its tag first";
  }
  if (!Holds<std::int64_t>(reply, 1, "result")) return c + " reply without \"result\" second";
  if (*items[1].second.get_if<std::int64_t>() != 1) {
    return items.size() == 2 ? std::string() : c + " failure reply with a payload";
  }
  if (command == "pidfiles") {
    const bool lists = items.size() == 4 && Holds<Array>(reply, 2, "pidfds") && Holds<Array>(reply, 3, "pidfiles") &&
                       items[2].second.get_if<Array>()->size() == items[3].second.get_if<Array>()->size();
    return lists ? std::string() : "pidfiles reply without its two lists of one length";
  }
  if (command == "powermetrics") {
    const bool sampler = items.size() == 4 && Holds<std::int64_t>(reply, 2, "pid") &&
                         Holds<DescriptorRef>(reply, 3, "fd");
    return sampler ? std::string() : "powermetrics reply without its pid and descriptor";
  }
  // A record, or the argument block, under the command's own key.
  return items.size() == 3 && Holds<Data>(reply, 2, command) ? std::string() : c + " reply without its bytes";
}

}  // namespace privhelper::testing
