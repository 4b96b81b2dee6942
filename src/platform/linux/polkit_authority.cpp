#include "platform/linux/polkit_authority.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace privhelper::linux_platform {
namespace {

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};

constexpr std::uint32_t kAllowUserInteraction = 1;

}  // namespace

PolkitAnswer CheckPolkitAuthorization(const PolkitSubject& subject, std::string_view action,
                                      std::chrono::milliseconds timeout, std::string* detail) {
  sd_bus* raw_bus = nullptr;
  // sd_bus_open_system would also connect; setting the timeout first bounds the Hello.
  if (sd_bus_new(&raw_bus) < 0) return PolkitAnswer::kUnavailable;
  std::unique_ptr<sd_bus, BusUnref> bus(raw_bus);
  const char* address = ::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (sd_bus_set_address(bus.get(), address != nullptr ? address : "unix:path=/run/dbus/system_bus_socket") < 0 ||
      sd_bus_set_bus_client(bus.get(), 1) < 0 || sd_bus_set_trusted(bus.get(), 0) < 0) {
    return PolkitAnswer::kUnavailable;
  }
  const auto usec = static_cast<std::uint64_t>(timeout.count()) * 1000u;
  (void)sd_bus_set_method_call_timeout(bus.get(), usec);
  if (const int r = sd_bus_start(bus.get()); r < 0) {
    if (detail) *detail = std::string("system bus: ") + std::strerror(-r);
    return PolkitAnswer::kUnavailable;
  }
  sd_bus_message* raw_message = nullptr;
  if (sd_bus_message_new_method_call(bus.get(), &raw_message, "org.freedesktop.PolicyKit1",
                                     "/org/freedesktop/PolicyKit1/Authority",
                                     "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization") < 0) {
    return PolkitAnswer::kError;
  }
  std::unique_ptr<sd_bus_message, MessageUnref> message(raw_message);
  const std::string action_id(action);
  int r = sd_bus_message_append(message.get(), "(sa{sv})s", "unix-process", 3, "pid", "u", subject.pid,
                                "start-time", "t", subject.start_time, "uid", "i",
                                static_cast<std::int32_t>(subject.uid), action_id.c_str());
  if (r >= 0) r = sd_bus_message_append(message.get(), "a{ss}us", 0, kAllowUserInteraction, "");
  if (r < 0) return PolkitAnswer::kError;
  // Nobody owns the name: the bus answers at once, without starting anything.
  (void)sd_bus_message_set_auto_start(message.get(), 0);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* raw_reply = nullptr;
  r = sd_bus_call(bus.get(), message.get(), usec, &error, &raw_reply);
  std::unique_ptr<sd_bus_message, MessageUnref> reply(raw_reply);
  if (r < 0) {
    PolkitAnswer answer = PolkitAnswer::kError;
    if (r == -ETIMEDOUT || sd_bus_error_has_name(&error, SD_BUS_ERROR_TIMEOUT) ||
        sd_bus_error_has_name(&error, SD_BUS_ERROR_NO_REPLY)) {
      answer = PolkitAnswer::kNoAnswer;
    } else if (sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
               sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
      answer = PolkitAnswer::kUnavailable;
    }
    if (detail) *detail = error.message != nullptr ? error.message : std::strerror(-r);
    sd_bus_error_free(&error);
    return answer;
  }
  int authorized = 0, challenge = 0;
  if (sd_bus_message_enter_container(reply.get(), 'r', "bba{ss}") < 0 ||
      sd_bus_message_read(reply.get(), "bb", &authorized, &challenge) < 0) {
    return PolkitAnswer::kError;
  }
  return authorized != 0 ? PolkitAnswer::kAuthorized : PolkitAnswer::kNotAuthorized;
}

}  // namespace privhelper::linux_platform
