#include "src/scheduler/runner.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qova_desktop_app_lib::scheduler {
namespace {

TEST(RunAnswer, LinesAndEvents) {
  struct C {
    const char* name;
    std::string body;
    std::string text;
    std::optional<std::string> error;
    bool activity, approval;
  } cases[] = {
      {"empty body", "", "", std::nullopt, false, false},
      {"crlf, blank, non-JSON, last line without newline",
       "{\"type\":\"text-delta\",\"textDelta\":\"Hel\"}\r\n  \t \nnot "
       "json\n[1]\n{\"type\":\"text-delta\",\"textDelta\":\"lo\"}",
       "Hello", std::nullopt, false, false},
      {"delta with a carriage return inside is kept", "{\"type\":\"text-delta\",\"textDelta\":\"a\\r\"}\r\n", "a\r",
       std::nullopt, false, false},
      {"wrong field types skipped",
       "{\"type\":\"text-delta\",\"textDelta\":5}\n{\"type\":\"TEXT-DELTA\",\"textDelta\":\"x\"}\n{\"type\":1}", "",
       std::nullopt, false, false},
      {"postprocess replaces, last one wins",
       "{\"type\":\"text-delta\",\"textDelta\":\"draft\"}\n{\"type\":\"postprocess-complete\",\"modifiedResponse\":"
       "\"one\"}\n"
       "{\"type\":\"postprocess-complete\",\"modifiedResponse\":\"two\"}",
       "two", std::nullopt, false, false},
      {"empty postprocess empties",
       "{\"type\":\"text-delta\",\"textDelta\":\"d\"}\n{\"type\":\"postprocess-complete\",\"modifiedResponse\":\"\"}",
       "", std::nullopt, false, false},
      {"error from textDelta when error is empty", "{\"type\":\"error\",\"error\":\"\",\"textDelta\":\"boom\"}", "",
       "boom", false, false},
      {"error with neither string", "{\"type\":\"error\",\"error\":3}", "", std::nullopt, false, false},
      {"later error replaces", "{\"type\":\"error\",\"error\":\"a\"}\n{\"type\":\"error\",\"textDelta\":\"\"}", "", "",
       false, false},
      {"tools and approvals", "{\"type\":\"tool\"}\n{\"type\":\"delegation-complete\"}", "", std::nullopt, true, false},
      {"approval", "{\"type\":\"approval-required\"}", "", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    auto out = extract_run_output(c.body);
    EXPECT_EQ(out.text, c.text) << c.name;
    EXPECT_EQ(out.error, c.error) << c.name;
    EXPECT_EQ(out.activity, c.activity) << c.name;
    EXPECT_EQ(out.needs_approval, c.approval) << c.name;
  }
}

TEST(RunAnswer, NeedsClarification) {
  struct C {
    const char* text;
    bool activity, expected;
  } cases[] = {
      {"Can I send it now?", false, true},
      {"Can I send it now?", true, false},
      {"I can't reach the server", true, true},
      {"I can not only summarise it but also file it", true, false},
      {"I'm unable to open it", true, true},
      {"I can\u2019t open it", true, false},
      {"I really still couldn't find it", true, true},
      {"I wasn't quite fully able to", true, true},
      {"I've never been able to", true, true},
      {"I have been unable to", true, true},
      {"Done. I cannot only do A; I cannot open B", true, true},
      {"Hi cannot", true, false},
      {"I\u00a0cannot open it", true, true},  // Unicode white space
      {"All done.", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(needs_clarification(c.text, c.activity), c.expected) << c.text;
}

TEST(RunAnswer, Classify) {
  const std::string long_body = std::string(150, 'x') + std::string(100, 'y');
  auto r = classify(404, long_body);
  EXPECT_EQ(r.kind, RunErrorKind::Failed);
  EXPECT_EQ(r.message, "HTTP 404: " + long_body.substr(0, 200));
  EXPECT_EQ(classify(401, "no").kind, RunErrorKind::Auth);
  EXPECT_EQ(classify(401, "no").message, "HTTP 401: no");
  for (std::uint16_t s : {408, 429, 500, 503, 599}) {
    EXPECT_EQ(classify(s, "body").kind, RunErrorKind::Transient) << s;
    EXPECT_EQ(classify(s, "body").message, "HTTP " + std::to_string(s));
  }
  EXPECT_EQ(classify(302, "").kind, RunErrorKind::Failed);
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\u00e9";
  EXPECT_EQ(first_chars(wide, 200).size(), 400u);
}

ScheduledTask sample_task() {
  ScheduledTask t;
  t.id = "0b0e8f5e-4a7e-4f6e-9d3a-1b2c3d4e5f60";
  t.prompt = "Sum \"up\"";
  t.agent_id = "my agent/1";
  t.org_id = "org";
  t.schedule = Once{"2025-01-01T00:00:00Z"};
  return t;
}

TEST(RunRequest, UrlAndBody) {
  ApiOrigins origins{"https://api.example", "https://dev.example"};
  auto t = sample_task();
  EXPECT_EQ(run_request_url(origins, t), "https://api.example/chat/stream/my%20agent%2F1?channel=web");
  t.dev_mode = true;
  EXPECT_EQ(run_request_url(origins, t), "https://dev.example/chat/stream/my%20agent%2F1?channel=web");

  EXPECT_EQ(
      run_request_body(t, std::nullopt),
      R"({"messages":[{"text":"Sum \"up\"","type":"text"}],"orgId":"org","threadId":"task-0b0e8f5e-4a7e-4f6e-9d3a-1b2c3d4e5f60"})");
  t.model = "";
  EXPECT_EQ(
      run_request_body(t, "Europe/Berlin"),
      R"({"clientContext":{"timezone":"Europe/Berlin"},"messages":[{"text":"Sum \"up\"","type":"text"}],"orgId":"org","threadId":"task-0b0e8f5e-4a7e-4f6e-9d3a-1b2c3d4e5f60"})");
  RecurrenceRule rule;
  rule.freq = Freq::daily;
  rule.tz = "Asia/Tokyo";
  t.schedule = Recurring{rule};
  t.model = " m ";
  EXPECT_EQ(
      run_request_body(t, "Europe/Berlin"),
      R"({"clientContext":{"timezone":"Asia/Tokyo"},"messages":[{"text":"Sum \"up\"","type":"text"}],"model":" m ","orgId":"org","threadId":"task-0b0e8f5e-4a7e-4f6e-9d3a-1b2c3d4e5f60"})");
}

TEST(RunRequest, LocalZoneKeptOnlyWhenItIsADatabaseName) {
  const qova::testing::TempDir tmp("qova-zone");
  const std::filesystem::path dir = tmp.path();
  const auto link = dir / "localtime";
  const auto file = dir / "timezone";
  ZoneSources s{std::nullopt, link.string(), file.string()};
  EXPECT_EQ(local_time_zone(s), std::nullopt);
  std::ofstream(file) << "Europe/Paris\n";
  EXPECT_EQ(local_time_zone(s), "Europe/Paris");
  std::filesystem::create_symlink("/usr/share/zoneinfo/America/New_York", link);
  EXPECT_EQ(local_time_zone(s), "America/New_York");
  s.tz_env = ":Asia/Tokyo";
  EXPECT_EQ(local_time_zone(s), "Asia/Tokyo");
  s.tz_env = "CET-1CEST";  // a rule, not a name: the next source answers
  EXPECT_EQ(local_time_zone(s), "America/New_York");
}

}  // namespace
}  // namespace qova_desktop_app_lib::scheduler
