// The updater's page commands. An update found by check is a resource of
// the calling webview; download keeps the verified package (a temporary
// file) in it, install installs the kept package. Progress reaches the caller as the event
// kDownloadProgressEvent ("updater://download-progress"):
//   {"rid": n, "event": "Started", "contentLength": n|null}
//   {"rid": n, "event": "Progress", "chunkLength": n}
//   {"rid": n, "event": "Finished"}
#include <mutex>

#include "platform/shell/plugin_rows.h"
#include "platform/shell/plugins/plugins.h"
#include "platform/shell/plugins/resources.h"

namespace qova::shell::plugins {
namespace {

using base::fail;
using base::Result;

// One update found by check, kept between calls until its page asks to download or install it. The
// package is empty until a download has succeeded, and it is read and written only with mu held.
struct UpdateResource {
  explicit UpdateResource(updater::Update u) : update(std::move(u)) {}
  updater::Update update;
  std::mutex mu;  // one download or install at a time
  std::optional<updater::Package> package;
};

// Builds the chunk callback for one download. For a 10-byte package arriving as chunks of 6 and 4
// with its length announced, the page gets Started with contentLength 10, then Progress 6 and
// Progress 4; Finished is sent by download_into, not here.
updater::ChunkCallback progress_to(App& app, std::string label, std::uint64_t rid) {
  // On the heap because copies of a std::function must share the flag: with a copy each, a second
  // Started could be sent.
  auto started = std::make_shared<bool>(false);
  // A download still running at quit reports to nothing.
  return [gate = app.gate(), label, rid, started](std::size_t chunk, std::optional<std::uint64_t> total) {
    gate->with([&](App& live) {
      if (!*started) {
        *started = true;
        Json s{{"rid", rid}, {"event", "Started"}, {"contentLength", nullptr}};
        // Stays null when the server announced no usable length, so the page can't work out a
        // percentage then.
        if (total) s["contentLength"] = *total;
        (void)live.emit_to(label, kDownloadProgressEvent, s);
      }
      (void)live.emit_to(label, kDownloadProgressEvent,
                         Json{{"rid", rid}, {"event", "Progress"}, {"chunkLength", chunk}});
    });
  };
}

Result<std::shared_ptr<UpdateResource>> resource_of(PluginCall& call, Resources& res) {
  auto rid = QOVA_TRY(call.arg<std::int64_t>("rid"));
  // The sign is tested before the cast, since -1 would become a huge unsigned id. The caller's
  // label goes into the lookup because an update belongs to the webview that checked for it.
  auto r = rid > 0 ? res.get<UpdateResource>(static_cast<std::uint64_t>(rid), call.label) : nullptr;
  if (!r) return fail("The update is no longer available; check for updates again.");
  return r;
}

// The caller must hold r.mu. A failed download returns at the first line: no Finished is sent and
// a package kept from an earlier download stays in place.
Result<void> download_into(PluginCall& call, UpdateResource& r, std::uint64_t rid) {
  auto package = QOVA_TRY(r.update.download(progress_to(call.app, call.label, rid)));
  (void)call.app.emit_to(call.label, kDownloadProgressEvent, Json{{"rid", rid}, {"event", "Finished"}});
  r.package = std::move(package);
  return {};
}

// What the rows share: the configured defaults and the resource table.
struct UpdaterRows {
  std::shared_ptr<UpdaterDefaults> defaults;
  Resources* res;
};

Answer check(PluginCall& call, UpdaterRows& u) {
  auto updater = QOVA_TRY(updater::Updater::create(u.defaults->config));
  auto found = QOVA_TRY(updater.check());
  if (!found) return Json(nullptr);
  const auto& rel = found->release();
  Json meta{{"rid", nullptr},
            {"currentVersion", found->current_version()},
            {"version", rel.version},
            {"date", rel.pub_date ? Json(*rel.pub_date) : Json(nullptr)},
            {"body", rel.notes ? Json(*rel.notes) : Json(nullptr)},
            {"rawJson", rel.raw}};
  // Moving comes last because rel refers into *found, and meta copies its texts from there.
  meta["rid"] = u.res->add(call.label, std::make_shared<UpdateResource>(std::move(*found)));
  return meta;
}

Answer download(PluginCall& call, UpdaterRows& u) {
  auto r = QOVA_TRY(resource_of(call, *u.res));
  // Held for the whole download, so an install called meanwhile for the same update waits and then
  // finds the finished package.
  std::lock_guard g(r->mu);
  QOVA_TRY(download_into(call, *r, static_cast<std::uint64_t>(call.args.value("rid", 0))));
  return Json(nullptr);
}

Answer install(PluginCall& call, UpdaterRows& u) {
  auto r = QOVA_TRY(resource_of(call, *u.res));
  std::lock_guard g(r->mu);
  if (!r->package) return fail("The update is not downloaded yet.");
  QOVA_TRY(r->update.install(*r->package));
  return Json(nullptr);
}

Answer download_and_install(PluginCall& call, UpdaterRows& u) {
  auto r = QOVA_TRY(resource_of(call, *u.res));
  // One lock spans both steps, so no other call can replace the package between its download and
  // its install.
  std::lock_guard g(r->mu);
  QOVA_TRY(download_into(call, *r, static_cast<std::uint64_t>(call.args.value("rid", 0))));
  QOVA_TRY(r->update.install(*r->package));
  return Json(nullptr);
}

constexpr PluginRow<UpdaterRows> kRows[] = {
    {.name = "check", .lane = Lane::Async, .body = check},
    {.name = "download", .lane = Lane::Async, .body = download},
    {.name = "install", .lane = Lane::Async, .body = install},
    {.name = "download_and_install", .lane = Lane::Async, .body = download_and_install},
};

}  // namespace

// Works on a copy, so the shared defaults keep their own endpoint and comparator. The list is
// replaced, not extended, because Updater::create accepts exactly one endpoint.
updater::Config UpdaterDefaults::with(std::string endpoint, updater::Comparator comparator) const {
  updater::Config c = config;
  c.endpoints = {std::move(endpoint)};
  c.comparator = std::move(comparator);
  return c;
}

void install_updater_plugin(App& app, updater::Config config) {
  if (config.current_version.empty()) config.current_version = app.version();
  auto defaults = std::make_shared<UpdaterDefaults>();
  defaults->config = std::move(config);
  // The managed state and the rows share this one object, so check reads the same configuration
  // that other code finds through the app.
  app.manage<UpdaterDefaults>(defaults);
  register_rows(app, "updater", std::make_shared<UpdaterRows>(UpdaterRows{defaults, &install_resources(app)}), kRows);
}

}  // namespace qova::shell::plugins
