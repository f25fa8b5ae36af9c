// Commands that exist only in the build scripts/test makes, for the
// end-to-end suite and the benchmarks: a raw-body echo and sink, and
// opening a window by label.
#include "src/lib/e2e_commands.h"

#ifdef QOVA_TEST_BUILD
#include "platform/shell/app.h"
#endif

namespace qova_desktop_app_lib {

void register_e2e_commands(commands::Table& table) {
#ifdef QOVA_TEST_BUILD
  // Answers with the value of the header "x-qova-test", a zero byte and the
  // body, so the page can check both arrived unchanged.
  table.add({"e2e_echo_raw", commands::Runs::Async, [](const commands::Call& call) -> commands::Answer {
               auto raw = QOVA_TRY(call.raw());
               auto h = raw->header("x-qova-test");
               std::vector<std::uint8_t> out;
               if (h) out.assign(h->begin(), h->end());
               out.push_back(0);
               out.insert(out.end(), raw->body.begin(), raw->body.end());
               return commands::Bytes{std::move(out)};
             }});
  // Takes a raw body and answers null: the bridge's raw-body cost alone.
  table.add({"e2e_sink_raw", commands::Runs::Async, [](const commands::Call& call) -> commands::Answer {
               QOVA_TRY(call.raw());
               return commands::Json(nullptr);
             }});
  table.add({"e2e_open_window", commands::Runs::Sync, [](const commands::Call& call) -> commands::Answer {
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
#else
  (void)table;
#endif
}

}  // namespace qova_desktop_app_lib
