// Commands that exist only in the build scripts/test makes, for the
// end-to-end suite and the benchmarks: a raw-body echo and sink, a JSON
// sink and answer, the main thread's answer time, opening a window by
// label, and emitting an event.
#include "src/lib/e2e_commands.h"

#ifdef QOVA_TEST_BUILD
#include "platform/shell/app.h"
#endif

namespace qova_desktop_app_lib {

void register_e2e_commands(commands::Table& table) {
#ifdef QOVA_TEST_BUILD
  // Answers with the value of the header "x-qova-test", a zero byte and the
  // body, so the page can check both arrived unchanged.
  table.add({.name = "e2e_echo_raw",
             .lane = commands::Lane::Async,
             .body = [](const commands::Call& call) -> commands::Answer {
               auto raw = QOVA_TRY(call.raw());
               auto h = raw->header("x-qova-test");
               std::vector<std::uint8_t> out;
               if (h) out.assign(h->begin(), h->end());
               out.push_back(0);
               out.insert(out.end(), raw->body.begin(), raw->body.end());
               return commands::Bytes{std::move(out)};
             }});
  // Takes a raw body and answers null: the bridge's raw-body cost alone.
  table.add({.name = "e2e_sink_raw",
             .lane = commands::Lane::Async,
             .body = [](const commands::Call& call) -> commands::Answer {
               QOVA_TRY(call.raw());
               return commands::Json(nullptr);
             }});
  // Takes a JSON string argument and answers its length: the bridge's cost
  // of a large JSON argument alone.
  table.add({.name = "e2e_sink_text",
             .lane = commands::Lane::Async,
             .body = [](const commands::Call& call) -> commands::Answer {
               auto text = QOVA_TRY(call.take_arg<std::string>("text"));
               return commands::Json(text.size());
             }});
  // Answers {"content": <`bytes` bytes of text lines>}, an answer shaped like
  // a file read's.
  table.add({.name = "e2e_text_answer",
             .lane = commands::Lane::Async,
             .body = [](const commands::Call& call) -> commands::Answer {
               auto bytes = QOVA_TRY(call.arg<std::uint64_t>("bytes"));
               std::string content(bytes, 'x');
               for (std::size_t i = 79; i < content.size(); i += 80) content[i] = '\n';
               commands::Json answer = commands::Json::object();
               answer["content"] = std::move(content);
               return answer;
             }});
  // The main thread's time handing answers to pages so far.
  table.add({.name = "e2e_answer_timing",
             .lane = commands::Lane::Main,
             .body = [](const commands::Call&) -> commands::Answer {
               auto t = qova::shell::main_thread_answer_timing();
               return commands::Json{{"answers", t.answers}, {"nanoseconds", t.nanoseconds}};
             }});
  table.add({.name = "e2e_open_window",
             .lane = commands::Lane::Main,
             .body = [](const commands::Call& call) -> commands::Answer {
               auto label = QOVA_TRY(call.arg<std::string>("label"));
               auto url = QOVA_TRY(call.arg<std::string>("url"));
               auto app = QOVA_TRY(call.state<qova::shell::App>("app"));
               qova::shell::WindowConfig w;
               w.label = label;
               w.url = url;
               w.title = label;
               w.size = {400, 300};
               w.position = qova::shell::Position{40, 40};
               QOVA_TRY(app->create_window(w));
               return commands::Json(nullptr);
             }});
  // Emits `event` with `payload` from a pool thread, as the program's own
  // services do: to every window, or to `label` alone.
  table.add(
      {.name = "e2e_emit", .lane = commands::Lane::Async, .body = [](const commands::Call& call) -> commands::Answer {
         auto event = QOVA_TRY(call.arg<std::string>("event"));
         auto payload = QOVA_TRY(call.arg<commands::Json>("payload"));
         auto label = QOVA_TRY(call.opt_arg<std::string>("label"));
         auto app = QOVA_TRY(call.state<qova::shell::App>("app"));
         QOVA_TRY(label ? app->emit_to(*label, event, payload) : app->emit(event, payload));
         return commands::Json(nullptr);
       }});
#else
  (void)table;
#endif
}

}  // namespace qova_desktop_app_lib
