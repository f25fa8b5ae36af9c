#include "src/scheduler/runner.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "platform/base/atomic_file.h"
#include "platform/base/json.h"
#include "platform/base/time_zone.h"
#include "platform/base/utf8.h"
#include "platform/base/white_space.h"
#include "platform/net/url.h"

namespace qova_desktop_app_lib::scheduler {

namespace base = qova::base;
namespace net = qova::net;

namespace {

constexpr const char* kInabilityPattern =
    R"((?i)\bi(?:'m|'ve| am| was| have)?\s+(?:(?:still|really|unfortunately|currently|simply|just|also|therefore|however|again|actually|then)\s+){0,2}(?:can'?t|can not|cannot|couldn'?t|could not|unable|not able|don'?t have access|do not have access)\b|(?i)\bi\s+(?:wasn'?t|isn'?t|haven'?t|hadn'?t|didn'?t|won'?t)\s+(?:\w+\s+){0,2}able\b|(?i)\bi(?:'ve|'ll| have| had| will| shall)?\s+(?:not|never)\s+(?:been\s+|be\s+)?able\b|(?i)\bi(?:'ve| have| had)?\s+been\s+unable\b)";

// Compiled once for the process, with Unicode white space, word characters
// and boundaries.
const pcre2_code* inability_pattern() {
  static pcre2_code* code = [] {
    int err = 0;
    PCRE2_SIZE offset = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kInabilityPattern), PCRE2_ZERO_TERMINATED,
                         PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
  }();
  return code;
}

std::optional<std::string> zone_if_known(std::string name) {
  if (base::TimeZone::find(name)) return name;
  return std::nullopt;
}

}  // namespace

std::string first_chars(std::string_view text, std::size_t n) {
  const std::string valid = base::to_valid_utf8(text);
  std::size_t i = 0, count = 0;
  while (i < valid.size() && count < n) {
    const unsigned char c = static_cast<unsigned char>(valid[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return valid.substr(0, std::min(i, valid.size()));
}

std::string run_request_url(const ApiOrigins& origins, const ScheduledTask& task) {
  const std::string& base_url = task.dev_mode ? origins.dev_api_base : origins.api_base;
  return fmt::format("{}/chat/stream/{}?channel=web", base_url, net::percent_encode_component(task.agent_id));
}

std::string run_request_body(const ScheduledTask& task, const std::optional<std::string>& local_zone) {
  nlohmann::json body = nlohmann::json::object();  // keys in ascending byte order
  std::optional<std::string> zone;
  if (auto* rec = std::get_if<Recurring>(&task.schedule))
    zone = rec->rule.tz;
  else
    zone = local_zone;
  if (zone) body["clientContext"] = {{"timezone", *zone}};
  body["messages"] = nlohmann::json::array({{{"text", task.prompt}, {"type", "text"}}});
  if (task.model && !task.model->empty()) body["model"] = *task.model;
  body["orgId"] = task.org_id;
  body["threadId"] = "task-" + task.id;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

RunAttempt run_task(const net::HttpClient& client, const ApiOrigins& origins, const ScheduledTask& task,
                    const std::string& api_key, const std::optional<std::string>& local_zone,
                    const BeforeSend& before_send) {
  std::string body = run_request_body(task, local_zone);
  net::Body sent;
  if (before_send) {
    // Streamed, so that the body's first bytes are asked for once the
    // connection is up: the run is started there, not before.
    struct Upload {
      std::string bytes;
      std::size_t done = 0;
      bool asked = false;
    };
    auto upload = std::make_shared<Upload>(Upload{std::move(body)});
    const std::uint64_t size = upload->bytes.size();
    sent = net::StreamBody{[upload, before_send](std::span<char> buffer) -> base::Result<std::size_t> {
                             if (!std::exchange(upload->asked, true) && !before_send())
                               return base::fail("The run was not started.");
                             const std::size_t n = std::min(buffer.size(), upload->bytes.size() - upload->done);
                             std::memcpy(buffer.data(), upload->bytes.data() + upload->done, n);
                             upload->done += n;
                             return n;
                           },
                           size, "application/json"};
  } else {
    sent = net::BytesBody{std::move(body), "application/json"};
  }
  auto request = net::Request::post(run_request_url(origins, task), std::move(sent)).bearer(api_key);
  request.follow_redirects = false;
  auto response = client.send(std::move(request));
  if (!response) return std::unexpected(RunError{RunErrorKind::Transient, response.error().to_error().message});
  if (response->ok()) return extract_run_output(response->body);
  return std::unexpected(classify(static_cast<std::uint16_t>(response->status), response->body));
}

RunError classify(std::uint16_t status, std::string_view body) {
  if (status == 401) return {RunErrorKind::Auth, fmt::format("HTTP {}: {}", status, first_chars(body, 200))};
  if (status == 408 || status == 429 || (status >= 500 && status <= 599))
    return {RunErrorKind::Transient, fmt::format("HTTP {}", status)};
  return {RunErrorKind::Failed, fmt::format("HTTP {}: {}", status, first_chars(body, 200))};
}

RunOutput extract_run_output(std::string_view body) {
  RunOutput out;
  std::optional<std::string> final_text;
  std::size_t start = 0;
  while (start <= body.size()) {
    auto nl = body.find('\n', start);
    std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? body.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::trim_unicode_white_space(line);
    if (line.empty()) continue;
    auto value = base::read_json(line, base::kLenientJson);
    if (!value || !value->is_object()) continue;
    auto type_it = value->find("type");
    if (type_it == value->end() || !type_it->is_string()) continue;
    const std::string& type = type_it->get_ref<const std::string&>();
    auto string_field = [&](const char* key) -> const std::string* {
      auto it = value->find(key);
      return it != value->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    if (type == "text-delta") {
      if (auto* d = string_field("textDelta")) out.text += *d;
    } else if (type == "error") {
      if (auto* e = string_field("error"); e && !e->empty())
        out.error = *e;
      else if (auto* d = string_field("textDelta"))
        out.error = *d;
    } else if (type == "postprocess-complete") {
      if (auto* m = string_field("modifiedResponse")) final_text = *m;
    } else if (type == "tool" || type == "tool-result" || type == "tool-input-delta" || type == "delegation-start" ||
               type == "delegation-complete") {
      out.activity = true;
    } else if (type == "device-approval" || type == "approval-required") {
      out.activity = true;
      out.needs_approval = true;
    }
  }
  if (final_text) out.text = std::move(*final_text);
  return out;
}

bool needs_clarification(std::string_view text, bool activity) {
  if (!activity && text.find('?') != std::string_view::npos) return true;
  const pcre2_code* re = inability_pattern();
  if (!re) return false;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  bool found = false;
  PCRE2_SIZE at = 0;
  while (at <= text.size()) {
    int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at, 0, md, nullptr);
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    const PCRE2_SIZE end = ov[1];
    std::string_view rest = base::trim_unicode_white_space(text.substr(end));
    if (!base::to_lower_unicode(first_chars(rest, 4)).starts_with("only")) {
      found = true;
      break;
    }
    at = end > ov[0] ? end : end + 1;
  }
  pcre2_match_data_free(md);
  return found;
}

ZoneSources process_zone_sources() {
  ZoneSources s;
  if (const char* tz = std::getenv("TZ")) s.tz_env = tz;
  return s;
}

std::optional<std::string> local_time_zone(const ZoneSources& sources) {
  if (sources.tz_env) {
    std::string name = *sources.tz_env;
    if (!name.empty() && name.front() == ':') name.erase(0, 1);
    if (auto z = zone_if_known(name)) return z;
  }
  std::error_code ec;
  auto target = std::filesystem::read_symlink(sources.localtime_link, ec);
  if (!ec) {
    const std::string t = target.lexically_normal().string();
    const auto pos = t.find("zoneinfo/");
    if (pos != std::string::npos)
      if (auto z = zone_if_known(t.substr(pos + 9))) return z;
  }
  if (auto text = base::read_file(sources.timezone_file, 4096)) {
    if (auto z = zone_if_known(std::string(base::trim_unicode_white_space(*text)))) return z;
  }
  return std::nullopt;
}

}  // namespace qova_desktop_app_lib::scheduler
