#pragma once
// An error-report event as the Sentry protocol carries it, with only the
// fields this application fills.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.h"
#include "platform/base/time.h"

namespace qova_desktop_app_lib::error_tracking {

using Json = qova::base::ordered_json;

enum class Level { Debug, Info, Warning, Error, Fatal };
std::string_view level_name(Level level);  // "debug", "info", "warning", "error", "fatal"

struct Frame {
  std::optional<std::string> function;
  std::optional<std::string> package;
  std::optional<std::string> filename;
  std::optional<bool> in_app;
  std::optional<std::uint64_t> instruction_addr;

  bool operator==(const Frame&) const = default;
};

struct Mechanism {
  std::string type;
  std::optional<bool> handled;
};

struct Exception {
  std::string type;
  std::optional<std::string> value;
  std::optional<Mechanism> mechanism;
  std::vector<Frame> frames;  // outermost caller first; empty: no stack trace
};

struct Breadcrumb {
  qova::base::Instant timestamp;
  std::string category;
  std::optional<std::string> message;
  Level level = Level::Info;
};

struct Event {
  std::string event_id;                          // 32 lower-case hex digits; filled when empty
  std::optional<qova::base::Instant> timestamp;  // filled when absent
  Level level = Level::Error;
  std::optional<std::string> message;
  std::vector<Exception> exceptions;
  std::vector<std::string> fingerprint;
  std::map<std::string, std::string> tags;
  Json extra = Json::object();
  std::optional<Json> user;  // an object
  std::optional<std::string> environment;
  std::optional<std::string> release;
  Json contexts = Json::object();
  std::vector<Breadcrumb> breadcrumbs;
  // The stack of the thread that reported, when no exception carries one.
  std::vector<Frame> thread_frames;

  bool has_stacktrace() const;
};

// The event's JSON payload.
Json to_json(const Event& event);

}  // namespace qova_desktop_app_lib::error_tracking
