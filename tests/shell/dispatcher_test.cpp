/*
 * Sends calls through a headless application's dispatcher and checks what comes back: which body
 * ran, on which thread, with what value or error sentence, and how many times it was answered.
 * Most tests build a Harness, let it add extra command rows, invoke a command under a window label
 * and pump the application until the answer is marked done. Bodies on other lanes run off this
 * thread, so an answer is read after that wait, and logs shared with those bodies sit behind a
 * mutex. The last tests skip the dispatcher and exercise argument parsing and the Responder
 * directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "peers/ingest_peer.h"
#include "shell/harness.h"
#include "src/diagnostics/error_tracking/client.h"

namespace qova_desktop_app_lib {
namespace {

using commands::Answer;
using commands::Call;
using commands::Json;
using commands::Lane;
using testing::Harness;

struct Counter {
  int value = 0;
};

// Rows shared by several tests, covering the ways a body can end: a value, bytes, a returned
// error, a thrown exception, a thrown non-exception and a refusal by the window gate.
void test_rows(commands::Table& t) {
  t.add({"test_async_echo", Lane::Async, [](const Call& c) -> Answer {
           auto v = c.arg<std::string>("value");
           if (!v) return std::unexpected(v.error());
           // onMain is a constant here, not a measurement; test_where is the row that asks the
           // application which thread it is on.
           return Json{{"value", *v}, {"onMain", false}};
         }});
  // The message carries a bearer token so that the reporting test can see it redacted, while the
  // page gets a fixed sentence without the message.
  t.add({"test_throws_sync", Lane::Main, [](const Call&) -> Answer { throw std::runtime_error("boom Bearer xyz"); }});
  // An int does not derive from std::exception, so a handler for that type alone would let this
  // one escape from the worker.
  t.add({"test_throws_async", Lane::Async, [](const Call&) -> Answer { throw 42; }});
  t.add({"test_fails", Lane::Main,
         [](const Call&) -> Answer { return qova::base::fail("The thing could not be done."); }});
  // The harness does not manage a Counter, so this row fails with the "state not managed" sentence
  // until a test adds one.
  t.add({"test_state", Lane::Main, [](const Call& c) -> Answer {
           auto s = c.state<Counter>("counter");
           if (!s) return std::unexpected(s.error());
           return Json((*s)->value);
         }});
  t.add({"memory_spill_open_like", Lane::Async, [](const Call& c) -> Answer {
           if (auto g = commands::require_main_window(c, "Inactive storage is main-window only"); !g)
             return std::unexpected(g.error());
           return Json("ok");
         }});
  // Answers with the body reversed plus one byte for the length of the header's value, so a single
  // result proves that both body and headers arrived. Without the header the last byte is 0.
  t.add({"test_raw", Lane::Async, [](const Call& c) -> Answer {
           auto raw = c.raw();
           if (!raw) return std::unexpected(raw.error());
           auto h = (*raw)->header("X-Qova-Export-Offset");
           std::vector<std::uint8_t> out((*raw)->body.rbegin(), (*raw)->body.rend());
           out.push_back(h ? static_cast<std::uint8_t>(h->size()) : 0);
           return commands::Bytes{std::move(out)};
         }});
  t.add({"test_where", Lane::Async, [](const Call& c) -> Answer {
           auto app = c.state<qova::shell::App>("app");
           if (!app) return std::unexpected(app.error());
           return Json((*app)->on_main_thread());
         }});
  t.add({"test_where_sync", Lane::Main,
         [](const Call& c) -> Answer { return Json((*c.state<qova::shell::App>("app"))->on_main_thread()); }});
}

// Command names must match exactly: "Greet" and "greet " are both unknown, and the second error
// shows two spaces because the trailing one is kept in the name.
TEST(Dispatcher, ShellCommandsAndTheDecodingSentences) {
  Harness h;
  struct Case {
    std::string command;
    Json args;
    bool ok;
    Json value;
    std::string error;
  };
  // A missing name and a null name give different sentences, so decoding must keep the two apart.
  // An array has no keys and therefore reads like an object without the name.
  const std::vector<Case> cases = {
      {"greet", {{"name", "Ada"}}, true, "Hello, Ada! Qova says hi.", ""},
      {"get_platform", Json::object(), true, "macos", ""},
      {"Greet", {{"name", "Ada"}}, false, nullptr, "Command Greet not found"},
      {"greet ", {{"name", "Ada"}}, false, nullptr, "Command greet  not found"},
      {"greet", Json::object(), false, nullptr,
       "invalid args `name` for command `greet`: command greet missing required key name"},
      {"greet",
       {{"name", nullptr}},
       false,
       nullptr,
       "invalid args `name` for command `greet`: invalid type: null, expected a string"},
      {"greet",
       {{"name", true}},
       false,
       nullptr,
       "invalid args `name` for command `greet`: invalid type: boolean `true`, expected a string"},
      {"greet", Json::array(), false, nullptr,
       "invalid args `name` for command `greet`: command greet missing required key name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto a = h.call("main", c.command, c.args);
    // run_until can return without its condition being met, so this stops the test before it reads
    // an answer that never came.
    ASSERT_TRUE(a->done);
    EXPECT_EQ(a->ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(a->value, c.value);
    } else {
      EXPECT_EQ(a->error, c.error);
    }
  }
}

TEST(Dispatcher, RawBodyCallsAndKeyedArgumentsDoNotMix) {
  Harness h(test_rows);
  // greet asks for a keyed argument while the call carries two raw bytes; the error names the key
  // that was asked for.
  auto a = h.app->invoke_raw("main", "greet", {{1, 2}, {}});
  h.app->run_until([&] { return a->done; });
  EXPECT_EQ(a->error, "command greet expected a value for key name but the IPC call used a bytes payload");

  // The header is sent in lower case and looked up in mixed case, so the lookup has to ignore
  // case. Bytes 1, 2, 3 come back as 3, 2, 1, followed by 4, the length of "4096".
  auto raw = h.app->invoke_raw("main", "test_raw", {{1, 2, 3}, {{"x-qova-export-offset", "4096"}}});
  h.app->run_until([&] { return raw->done; });
  ASSERT_TRUE(raw->ok) << raw->error;
  EXPECT_TRUE(raw->is_bytes);
  EXPECT_EQ(raw->bytes, (std::vector<std::uint8_t>{3, 2, 1, 4}));

  auto json = h.call("main", "test_raw", Json::object());
  EXPECT_FALSE(json->ok);
  EXPECT_EQ(json->error, "command test_raw expected a raw request body but the IPC call used a JSON payload");
}

TEST(Dispatcher, TheRawBodyReachesTheCommandWithoutACopy) {
  // The body a command sees is the buffer the shell read: the address of
  // its bytes is the one the page's request was read into.
  Harness h([](commands::Table& t) {
    t.add({"test_raw_address", Lane::Blocking, [](const Call& c) -> Answer {
             auto body = c.take_raw_body();
             if (!body) return std::unexpected(body.error());
             // The address travels back as a plain number, so the test can compare it after the
             // body and its buffer are gone.
             return Json{{"address", reinterpret_cast<std::uintptr_t>(body->data())}, {"size", body->size()}};
           }});
  });
  std::vector<std::uint8_t> bytes(1 << 20, 7);
  // Read before the std::move below, which leaves the local vector without its buffer. Moving a
  // vector keeps the address of its bytes, whereas a copy made while the original lives would have
  // another one.
  auto address = reinterpret_cast<std::uintptr_t>(bytes.data());
  auto raw = h.app->invoke_raw("main", "test_raw_address", {std::move(bytes), {{"x-qova-export-offset", "0"}}});
  h.app->run_until([&] { return raw->done; });
  ASSERT_TRUE(raw->ok) << raw->error;
  EXPECT_EQ(raw->value, (Json{{"address", address}, {"size", 1 << 20}}));
}

TEST(Dispatcher, AJsonTextAnswerReachesThePageAsItsValue) {
  // Declared before the harness so that it outlives the application whose worker writes to it
  // through the captured reference.
  std::string answered;
  Harness h([&](commands::Table& t) {
    t.add({"test_json_text", Lane::Async, [&](const Call& c) -> Answer {
             auto text = c.arg<std::string>("text");
             if (!text) return std::unexpected(text.error());
             answered = *text;
             return commands::JsonText(std::move(*text));
           }});
  });
  struct Case {
    std::string text;
    Json value;
  } cases[] = {
      {"[]", Json::array()},
      {R"([{"id":"a","n":1,"s":"\"\u00e9\u2028"},null])",
       Json::array({{{"id", "a"}, {"n", 1}, {"s", "\"\xc3\xa9\xe2\x80\xa8"}}, nullptr})},
      {R"({"b":1,"a":2})", Json{{"b", 1}, {"a", 2}}},
  };
  for (const auto& c : cases) {
    auto r = h.app->invoke("main", "test_json_text", {{"text", c.text}});
    h.app->run_until([&] { return r->done; });
    ASSERT_TRUE(r->ok) << c.text << ": " << r->error;
    EXPECT_FALSE(r->is_bytes);
    EXPECT_EQ(r->value, c.value) << c.text;
    EXPECT_EQ(r->value.dump(), c.value.dump()) << "keys keep their order";
  }
  // Text that is no JSON fails the call, as the page's parse would.
  auto bad = h.app->invoke("main", "test_json_text", {{"text", "[1,"}});
  h.app->run_until([&] { return bad->done; });
  EXPECT_FALSE(bad->ok);
  // The body did run and hand over its text, so the failure arises afterwards, when that text is
  // parsed for the page.
  EXPECT_EQ(answered, "[1,");
}

TEST(Dispatcher, AQuickBodyAnswersOnTheMainThreadOrLeavesTheCallWholeToTheBody) {
  Harness h([](commands::Table& t) {
    // The row has two functions. The second, quick one runs first, on the main thread; if it
    // returns nullopt, the first runs on the blocking lane with the same call.
    t.add({"test_quick", Lane::Blocking,
           [](const Call& c) -> Answer {
             auto app = c.state<qova::shell::App>("app");
             auto body = c.take_raw_body();
             if (!app || !body) return qova::base::fail("no app or body");
             return Json{{"quick", false}, {"onMain", (*app)->on_main_thread()}, {"size", body->size()}};
           },
           [](const Call& c) -> std::optional<Answer> {
             // This is a pointer to the call's own body, not a taken copy. A quick body that
             // declines must leave it untouched, or the other body would find nothing to take.
             auto* body = c.raw_body();
             // Has to come before the parity check: 1 is odd too and would otherwise be declined
             // instead of throwing.
             if (body->size() == 1) throw std::runtime_error("boom");
             if (body->size() % 2 != 0) return std::nullopt;  // left to the body
             auto app = c.state<qova::shell::App>("app");
             // std::exchange empties the call's body and yields the old bytes, whose size is
             // reported, so 4 bytes in give size 4.
             return Answer(Json{
                 {"quick", true}, {"onMain", (*app)->on_main_thread()}, {"size", std::exchange(*body, {}).size()}});
           }});
  });
  struct Case {
    std::size_t size;
    bool ok;
    Json value;
    std::string error;
  };
  // Four bytes are answered by the quick body on the main thread. Three are declined and reach the
  // other body whole, off the main thread. One byte throws, which rejects the call instead of
  // falling back to the other body.
  const std::vector<Case> cases = {
      {4, true, Json{{"quick", true}, {"onMain", true}, {"size", 4}}, ""},
      {3, true, Json{{"quick", false}, {"onMain", false}, {"size", 3}}, ""},
      {1, false, nullptr, "Command test_quick failed unexpectedly."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto a = h.app->invoke_raw("main", "test_quick", {std::vector<std::uint8_t>(c.size, 7), {}});
    ASSERT_TRUE(h.app->run_until([&] { return a->done; }));
    EXPECT_EQ(a->ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(a->value, c.value);
    } else {
      EXPECT_EQ(a->error, c.error);
    }
    // The condition is never true, so this pumps for the full 20 ms and gives a wrong second
    // answer time to show up in the count below.
    h.app->run_until([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_EQ(a->answers, 1);
  }
}

TEST(Dispatcher, WorkAQuickBodyLeavesRunsOnTheMainThreadOnceTheAnswerIsOut) {
  Harness h;
  std::mutex m;
  std::vector<std::string> log;
  auto note = [&](std::string what) {
    {
      // Bodies log from a worker and from the main thread. The lock is released before the post
      // below, since the wait that it wakes takes the same mutex.
      std::lock_guard g(m);
      log.push_back(std::move(what));
    }
    (void)h.app->run_on_main([] {});  // wakes the wait below
  };
  // A table and dispatcher of the test's own, over the harness's application and states, let it
  // pass in a Responder that logs the moment of the answer.
  auto table = std::make_shared<commands::Table>();
  table->add({"test_after", Lane::Blocking,
              [&](const Call&) -> Answer {
                note("body");
                return Json("body");
              },
              [&](const Call& c) -> std::optional<Answer> {
                auto* app = h.app.get();
                // Registered before the throw and the decline, so the work is pending in all three
                // outcomes. The app pointer is captured by value because that local ends with the
                // quick body; note belongs to the test and outlives the work.
                c.after_answer([&note, app] { note(app->on_main_thread() ? "after, on main" : "after, elsewhere"); });
                const std::size_t size = c.raw_body()->size();
                if (size == 1) throw std::runtime_error("boom");
                if (size % 2 != 0) return std::nullopt;
                return Answer(Json("quick"));
              }});
  CommandDispatcher dispatcher(table, h.states);
  struct Case {
    std::size_t size;
    std::vector<std::string> log;
  };
  // The order is the point: when the quick body answers or throws, the answer is logged first and
  // the deferred work second.
  const std::vector<Case> cases = {
      {2, {"answer quick", "after, on main"}},
      {1, {"answer Command test_after failed unexpectedly.", "after, on main"}},
      // Declined: the work runs at once, the body later on the blocking pool.
      {3, {"after, on main", "body", "answer body"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    {
      std::lock_guard g(m);
      log.clear();
    }
    qova::shell::Responder responder("test_after", [&](qova::shell::Answer r) {
      note("answer " + (r ? std::get<Json>(r->value).get<std::string>() : r.error().message));
    });
    qova::shell::Invocation inv{"test_after", qova::shell::RawBody{std::vector<std::uint8_t>(c.size, 1), {}}, "main",
                                std::move(responder)};
    ASSERT_TRUE(dispatcher.dispatch(*h.app, inv));
    // Waits for the expected number of log entries rather than for the answer, because with sizes
    // 2 and 1 the deferred work is logged after it.
    h.app->run_until([&] {
      std::lock_guard g(m);
      return log.size() >= c.log.size();
    });
    std::lock_guard g(m);
    EXPECT_EQ(log, c.log);
  }
}

TEST(Dispatcher, SyncBodiesRunOnTheMainThreadAsyncOnesOnTheWorkers) {
  Harness h(test_rows);
  auto sync = h.call("main", "test_where_sync");
  EXPECT_EQ(sync->value, Json(true));
  auto async = h.call("main", "test_where");
  ASSERT_TRUE(async->ok) << async->error;
  EXPECT_EQ(async->value, Json(false));
  // Called from another window to show that a row without the main-window check answers there as
  // well.
  auto echo = h.call("launcher", "test_async_echo", {{"value", "x"}});
  EXPECT_EQ(echo->value, (Json{{"value", "x"}, {"onMain", false}}));
  auto bad = h.call("main", "test_async_echo", Json::object());
  EXPECT_EQ(bad->error,
            "invalid args `value` for command `test_async_echo`: command test_async_echo missing required key value");
}

TEST(Dispatcher, EveryCallIsAnsweredExactlyOnce) {
  Harness h(test_rows);
  struct Case {
    std::string command;
    std::string error;
  };
  // test_state belongs among the failures because no Counter is managed yet; the same command
  // succeeds further down.
  const std::vector<Case> cases = {
      {"test_throws_sync", "Command test_throws_sync failed unexpectedly."},
      {"test_throws_async", "Command test_throws_async failed unexpectedly."},
      {"test_fails", "The thing could not be done."},
      {"test_state",
       "state not managed for field `counter` on command `test_state`. You must call `.manage()` before using this "
       "command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto a = h.call("main", c.command);
    ASSERT_TRUE(a->done);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->error, c.error);
    h.app->run_until([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_EQ(a->answers, 1);
  }
  // State is looked up when the call runs, so managing it after the application has started is
  // enough for the next call to read 7.
  h.states->manage<Counter>(std::make_shared<Counter>(Counter{7}));
  EXPECT_EQ(h.call("main", "test_state")->value, Json(7));

  // Many overlapping asynchronous calls: one answer each.
  std::vector<std::shared_ptr<qova::shell::headless::PageAnswer>> answers;
  // The calls are started without waiting in between, so they can overlap on the workers.
  for (int i = 0; i < 64; ++i)
    answers.push_back(h.app->invoke("main", "test_async_echo", {{"value", std::to_string(i)}}));
  ASSERT_TRUE(h.app->run_until([&] {
    for (auto& a : answers)
      if (!a->done) return false;
    return true;
  }));
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(answers[i]->answers, 1);
    // Each call sent its own index, so an answer delivered to the wrong call would show up here
    // even if the counts were right.
    EXPECT_EQ(answers[i]->value["value"], std::to_string(i));
  }
}

TEST(Dispatcher, AThrownBodyIsReportedOnceThroughTheScrubbedPath) {
  namespace et = error_tracking;
  auto ingest = qova::peers::IngestPeer::start().value();
  // Reports go to the local ingest peer, through a client built from that server's own options.
  auto guard = et::init(ingest->dsn(), qova::net::HttpClient::create(ingest->server().client_options()).value());
  ASSERT_TRUE(guard.active());
  Harness h(test_rows);
  for (const char* name : {"test_throws_sync", "test_throws_async"}) EXPECT_FALSE(h.call("main", name)->ok);
  // Reports may still be on their way when the calls are answered, so they are flushed before the
  // peer's events are read.
  ASSERT_TRUE(et::flush(std::chrono::seconds(10)));
  auto events = ingest->events();
  // Two throwing calls must give exactly two events; a throw reported twice would make the count
  // larger.
  ASSERT_EQ(events.size(), 2u);
  std::set<std::string> seen;
  for (const auto& ev : events) {
    const auto& x = ev["exception"]["values"][0];
    EXPECT_EQ(x["mechanism"], (Json{{"type", "dispatcher"}, {"handled", true}}));
    seen.insert(x["type"].get<std::string>() + ": " + x.value("value", ""));
  }
  // "boom Bearer xyz" arrives as "boom [redacted]". The thrown int has a type name but no message,
  // hence the empty text after its colon. A set makes the order of arrival irrelevant.
  EXPECT_EQ(seen, (std::set<std::string>{"std::runtime_error: boom [redacted]", "int: "}));
}

// The gate goes by the window's label: launcher and reminder-1 get the sentence that the row
// passed in, and main gets through.
TEST(Dispatcher, MainWindowGate) {
  Harness h(test_rows);
  EXPECT_EQ(h.call("launcher", "memory_spill_open_like")->error, "Inactive storage is main-window only");
  EXPECT_EQ(h.call("reminder-1", "memory_spill_open_like")->error, "Inactive storage is main-window only");
  EXPECT_EQ(h.call("main", "memory_spill_open_like")->value, Json("ok"));
}

TEST(Bridge, ArgumentBodies) {
  // An empty body counts as a call without arguments, not as broken JSON.
  EXPECT_EQ(qova::shell::parse_args("greet", "").value(), Json::object());
  EXPECT_EQ(qova::shell::parse_args("greet", R"({"name":"a"})").value(), (Json{{"name", "a"}}));
  auto bad = qova::shell::parse_args("greet", "{name");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("The arguments of command greet are not valid JSON: "))
      << bad.error().message;
  // A key written twice is refused, never resolved silently to one value.
  auto twice = qova::shell::parse_args("app_file_grant_set_write", R"({"grantId":"g1","write":false,"write":true})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message,
            "The arguments of command app_file_grant_set_write are not valid JSON: duplicate field `write` at line 1 "
            "column 37.");
  // A second document after the first is refused too, not ignored.
  EXPECT_FALSE(qova::shell::parse_args("greet", R"({"name":"a"} {"name":"b"})"));
  // Numbers as the page writes them (doubles) still arrive.
  EXPECT_EQ(qova::shell::parse_args("x", R"({"n":18446744073709551616})").value()["n"], Json(18446744073709551616.0));
  EXPECT_EQ(qova::shell::parse_plugin_command("plugin:window|show")->plugin, "window");
  EXPECT_EQ(qova::shell::parse_plugin_command("plugin:window|show")->command, "show");
  // In turn: no separator, an empty plugin, an empty command, no prefix, and a prefix in the wrong
  // case.
  for (const char* n : {"plugin:window", "plugin:|show", "plugin:window|", "window|show", "Plugin:window|show"})
    EXPECT_FALSE(qova::shell::parse_plugin_command(n)) << n;
}

TEST(Responder, FirstAnswerWinsAndADroppedResponderRejects) {
  std::vector<std::string> seen;
  auto sink = [&](qova::shell::Answer r) {
    if (!r) return seen.push_back("error: " + r.error().message);
    // JSON text is tested for first because std::get<Json> below throws when the answer holds
    // another kind of value.
    if (auto* t = std::get_if<qova::shell::JsonText>(&r->value)) return seen.push_back("text: " + t->joined());
    seen.push_back(std::get<Json>(r->value).dump());
  };
  {
    qova::shell::Responder r("a", sink);
    // The first answer settles the call; the rejection and the second value after it leave no
    // entry in the log.
    r.resolve(1);
    r.reject("late");
    r.resolve(2);
  }
  { qova::shell::Responder r("b", sink); }
  {
    qova::shell::Responder r("c", sink);
    // Sharing lets copies be captured by a thread. The join comes before the block ends, so the
    // log is not touched from two threads at once, and being answered it adds no rejection when
    // the last copy goes.
    auto shared = std::move(r).share();
    auto copy = shared;
    std::thread t([copy] { copy->resolve("from a worker"); });
    t.join();
  }
  {
    qova::shell::Responder r("d", sink);
    qova::shell::Responder other("e", sink);
    // Assigning over d rejects it at this moment, so its error comes before the "true" of e. The
    // moved-from responder stays silent when it is destroyed: no entry says that e ended without
    // an answer.
    r = std::move(other);  // d is dropped unanswered
    r.resolve(true);
  }
  {
    qova::shell::Responder r("f", sink);
    r.resolve_json_text(qova::shell::JsonText(std::string("[1,2]")));
    r.resolve(3);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "error: Command b ended without an answer.", "\"from a worker\"",
                                            "error: Command d ended without an answer.", "true", "text: [1,2]"}));
}

}  // namespace
}  // namespace qova_desktop_app_lib
