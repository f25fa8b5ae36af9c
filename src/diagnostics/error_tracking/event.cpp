/*
 * Turns an event held in memory into the JSON payload of an error report. Optional fields and
 * empty collections leave no key behind, so a reader of the payload sees absence and not null.
 * Exceptions and the reporting thread share one stack-trace shape, built by a common helper, and
 * lists are wrapped in an object under "values".
 */
#include "src/diagnostics/error_tracking/event.h"

#include <fmt/format.h>

namespace qova_desktop_app_lib::error_tracking {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
  }
  // Reached only by a value outside the enumerators, which is then reported as an error.
  return "error";
}

bool Event::has_stacktrace() const {
  if (!thread_frames.empty()) return true;
  for (const auto& e : exceptions)
    if (!e.frames.empty()) return true;
  return false;
}

namespace {

// Keeps the order of the input, outermost caller first, and writes a frame with no known field as
// an empty object, so positions in the stack are preserved.
Json frames_json(const std::vector<Frame>& frames) {
  Json list = Json::array();
  for (const auto& f : frames) {
    Json j = Json::object();
    if (f.function) j["function"] = *f.function;
    if (f.package) j["package"] = *f.package;
    if (f.filename) j["filename"] = *f.filename;
    if (f.in_app) j["in_app"] = *f.in_app;
    // The address travels as a hexadecimal string: 4096 becomes "0x1000".
    if (f.instruction_addr) j["instruction_addr"] = fmt::format("0x{:x}", *f.instruction_addr);
    list.push_back(std::move(j));
  }
  return Json{{"frames", std::move(list)}};
}

}  // namespace

Json to_json(const Event& e) {
  Json j = Json::object();
  // The id is written even when empty and the timestamp is left out when absent; nothing here
  // fills them, so that has to happen before the call.
  j["event_id"] = e.event_id;
  if (e.timestamp) j["timestamp"] = qova::base::format_rfc3339(*e.timestamp, qova::base::FractionDigits::Milli);
  j["platform"] = "native";
  j["level"] = level_name(e.level);
  if (e.message) j["message"] = Json{{"formatted", *e.message}};
  if (!e.exceptions.empty()) {
    Json values = Json::array();
    for (const auto& x : e.exceptions) {
      Json v = Json::object();
      v["type"] = x.type;
      if (x.value) v["value"] = *x.value;
      if (x.mechanism) {
        Json m = Json::object();
        m["type"] = x.mechanism->type;
        if (x.mechanism->handled) m["handled"] = *x.mechanism->handled;
        v["mechanism"] = std::move(m);
      }
      // An exception without frames gets no "stacktrace" key at all, in contrast to an empty frame
      // list.
      if (!x.frames.empty()) v["stacktrace"] = frames_json(x.frames);
      values.push_back(std::move(v));
    }
    j["exception"] = Json{{"values", std::move(values)}};
  }
  // Written whenever thread frames are present, without a look at the exceptions; whoever fills
  // the event keeps the two from both carrying a stack.
  if (!e.thread_frames.empty()) {
    Json t = Json::object();
    t["current"] = true;
    t["crashed"] = false;
    t["stacktrace"] = frames_json(e.thread_frames);
    j["threads"] = Json{{"values", Json::array({std::move(t)})}};
  }
  if (!e.fingerprint.empty()) j["fingerprint"] = e.fingerprint;
  if (!e.tags.empty()) {
    Json tags = Json::object();
    for (const auto& [k, v] : e.tags) tags[k] = v;
    j["tags"] = std::move(tags);
  }
  if (!e.extra.empty()) j["extra"] = e.extra;
  if (e.user) j["user"] = *e.user;
  if (e.environment) j["environment"] = *e.environment;
  if (e.release) j["release"] = *e.release;
  if (!e.contexts.empty()) j["contexts"] = e.contexts;
  if (!e.breadcrumbs.empty()) {
    Json values = Json::array();
    for (const auto& b : e.breadcrumbs) {
      Json v = Json::object();
      v["timestamp"] = qova::base::format_rfc3339(b.timestamp, qova::base::FractionDigits::Milli);
      v["category"] = b.category;
      v["level"] = level_name(b.level);
      if (b.message) v["message"] = *b.message;
      values.push_back(std::move(v));
    }
    j["breadcrumbs"] = Json{{"values", std::move(values)}};
  }
  j["sdk"] = Json{{"name", "qova.native"}, {"version", "0.88.17"}};
  return j;
}

}  // namespace qova_desktop_app_lib::error_tracking
