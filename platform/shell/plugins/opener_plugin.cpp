// The opener's page commands: open_url, open_path and reveal_item_in_dir,
// confined to the "opener:url" and "opener:path" scopes. They run on the
// blocking pool.
#include "platform/shell/capabilities.h"
#include "platform/shell/plugin_rows.h"
#include "platform/shell/plugins/args.h"
#include "platform/shell/plugins/opener.h"
#include "platform/shell/plugins/plugins.h"

namespace qova::shell::plugins {
namespace {

using base::fail;
using base::Result;

// A request that names an application is refused, not quietly opened with the default one. Both
// open commands call this before their scope check.
Result<void> refuse_with(const PluginCall& call) {
  auto with = QOVA_TRY(call.opt_arg<std::string>("with"));
  if (with) return fail("Opening with a chosen application is not supported; the default application is used.");
  return {};
}

Answer open_url(PluginCall& call, OpenerOptions&) {
  auto url = QOVA_TRY(call.arg<std::string>("url"));
  QOVA_TRY(refuse_with(call));
  // The scope check comes before the opener, which itself judges the scheme alone.
  if (!call.url_in_scope("opener:url", url)) return fail(acl_refusal(call));
  QOVA_TRY(opener::open_url(url));
  return Json(nullptr);
}

Answer open_path(PluginCall& call, OpenerOptions&) {
  auto path = QOVA_TRY(call.arg<std::string>("path"));
  QOVA_TRY(refuse_with(call));
  auto canon = canonical_path(path);
  // A path that cannot be resolved gets the same answer as one outside the scope, so the page
  // cannot tell the two apart. What is opened below is the resolved path, not the text the page
  // sent.
  if (!canon || !call.path_in_scope("opener:path", path)) return fail(acl_refusal(call));
  QOVA_TRY(opener::open_path(*canon));
  return Json(nullptr);
}

Answer reveal_item_in_dir(PluginCall& call, OpenerOptions& options) {
  std::vector<std::string> paths;
  // Takes a list in "paths" or a single text in "path"; a "paths" that is no list is passed over
  // in favour of "path".
  if (auto it = call.args.find("paths"); it != call.args.end() && it->is_array()) {
    for (const auto& p : *it) {
      // The whole list is collected before an item is shown, so a wrong entry late in it leaves
      // nothing half done.
      if (!p.is_string()) return std::unexpected(call.invalid_arg("paths", "invalid type: expected texts"));
      paths.push_back(p.get<std::string>());
    }
  } else {
    paths.push_back(QOVA_TRY(call.arg<std::string>("path")));
  }
  // Stops at the first item that fails, with the earlier ones already shown; an empty list
  // succeeds without doing anything.
  for (const auto& p : paths) QOVA_TRY(opener::reveal_item_in_dir(p, options.bus_address));
  return Json(nullptr);
}

constexpr PluginRow<OpenerOptions> kRows[] = {
    {.name = "open_url", .lane = Lane::Blocking, .body = open_url},
    {.name = "open_path", .lane = Lane::Blocking, .body = open_path},
    {.name = "reveal_item_in_dir", .lane = Lane::Blocking, .body = reveal_item_in_dir},
};

}  // namespace

// The options are shared by the rows; of them the commands here use the bus address, for showing
// items.
void install_opener_plugin(App& app, OpenerOptions options) {
  register_rows(app, "opener", std::make_shared<OpenerOptions>(std::move(options)), kRows);
}

}  // namespace qova::shell::plugins
