#pragma once
// One attempt of a scheduled run against the chat stream API, and the
// reading of its newline-delimited JSON answer.
//
// The request is a POST of the task's prompt to
// "{api}/chat/stream/{agent}?channel=web" with the bearer key (never
// logged), no redirect followed (the key never goes to another host) and
// the client's total time-out.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/http.h"
#include "src/scheduler/model.h"

namespace qova_desktop_app_lib::scheduler {

struct RunOutput {
  std::string text;
  std::optional<std::string> error;
  bool activity = false;
  bool needs_approval = false;
};

enum class RunErrorKind { Transient, Failed, Auth };
struct RunError {
  RunErrorKind kind = RunErrorKind::Failed;
  std::string message;
};
using RunAttempt = std::expected<RunOutput, RunError>;

// The two API origins (https, no trailing slash).
struct ApiOrigins {
  std::string api_base;
  std::string dev_api_base;
};

// Called once the request's connection is up, just before its bytes go
// out; false: the request is not sent (the attempt fails).
using BeforeSend = std::function<bool()>;

// `local_zone` is this computer's zone, sent for one-off tasks.
std::string run_request_url(const ApiOrigins& origins, const ScheduledTask& task);
std::string run_request_body(const ScheduledTask& task, const std::optional<std::string>& local_zone);
RunAttempt run_task(const qova::net::HttpClient& client, const ApiOrigins& origins, const ScheduledTask& task,
                    const std::string& api_key, const std::optional<std::string>& local_zone,
                    const BeforeSend& before_send = nullptr);

RunError classify(std::uint16_t status, std::string_view body);
RunOutput extract_run_output(std::string_view body);
bool needs_clarification(std::string_view text, bool activity);

// The first `n` characters (Unicode scalar values) of text read as UTF-8
// (ill-formed bytes count as U+FFFD).
std::string first_chars(std::string_view text, std::size_t n);

// This computer's IANA zone: from TZ, else the /etc/localtime link, else
// /etc/timezone, each kept only when it names a zone of the database.
struct ZoneSources {
  std::optional<std::string> tz_env;
  std::string localtime_link = "/etc/localtime";
  std::string timezone_file = "/etc/timezone";
};
ZoneSources process_zone_sources();
std::optional<std::string> local_time_zone(const ZoneSources& sources = process_zone_sources());

}  // namespace qova_desktop_app_lib::scheduler
