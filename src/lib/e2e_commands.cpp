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
               auto raw = call.raw();
               if (!raw) return std::unexpected(raw.error());
               auto h = (*raw)->header("x-qova-test");
               std::vector<std::uint8_t> out;
               if (h) out.assign(h->begin(), h->end());
               out.push_back(0);
               out.insert(out.end(), (*raw)->body.begin(), (*raw)->body.end());
               return commands::Bytes{std::move(out)};
             }});
  // Takes a raw body and answers null: the bridge's raw-body cost alone.
  table.add({"e2e_sink_raw", commands::Runs::Async, [](const commands::Call& call) -> commands::Answer {
               auto raw = call.raw();
               if (!raw) return std::unexpected(raw.error());
               return commands::Json(nullptr);
             }});
  table.add({"e2e_open_window", commands::Runs::Sync, [](const commands::Call& call) -> commands::Answer {
               auto label = call.arg<std::string>("label");
               if (!label) return std::unexpected(label.error());
               auto url = call.arg<std::string>("url");
               if (!url) return std::unexpected(url.error());
               auto app = call.state<qova::shell::App>("app");
               if (!app) return std::unexpected(app.error());
               qova::shell::WindowConfig w;
               w.label = *label;
               w.url = *url;
               w.title = *label;
               w.size = {400, 300};
               w.position = qova::shell::Position{40, 40};
               auto created = (*app)->create_window(w);
               if (!created) return std::unexpected(created.error());
               return commands::Json(nullptr);
             }});
#else
  (void)table;
#endif
}

}  // namespace qova_desktop_app_lib
