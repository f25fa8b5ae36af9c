// The updater's page commands. An update found by check is a resource of
// the calling webview; download keeps the verified package (a temporary
// file) in it, install installs the kept package. Progress reaches the caller as the event
// kDownloadProgressEvent ("updater://download-progress"):
//   {"rid": n, "event": "Started", "contentLength": n|null}
//   {"rid": n, "event": "Progress", "chunkLength": n}
//   {"rid": n, "event": "Finished"}
#include <mutex>

#include "platform/rt/pool.h"
#include "platform/shell/plugins/args.h"
#include "platform/shell/plugins/plugins.h"
#include "platform/shell/plugins/resources.h"

namespace qova::shell::plugins {
namespace {

using base::fail;
using base::Result;

struct UpdateResource {
  explicit UpdateResource(updater::Update u) : update(std::move(u)) {}
  updater::Update update;
  std::mutex mu;  // one download or install at a time
  std::optional<updater::Package> package;
};

template <class F>
void on_async_pool(PluginCall call, F work) {
  auto shared = std::make_shared<PluginCall>(std::move(call));
  rt::spawn([shared, work = std::move(work)]() mutable { work(*shared); });
}

updater::ChunkCallback progress_to(App& app, std::string label, std::uint64_t rid) {
  auto started = std::make_shared<bool>(false);
  return [&app, label, rid, started](std::size_t chunk, std::optional<std::uint64_t> total) {
    if (!*started) {
      *started = true;
      Json s{{"rid", rid}, {"event", "Started"}, {"contentLength", nullptr}};
      if (total) s["contentLength"] = *total;
      (void)app.emit_to(label, kDownloadProgressEvent, s);
    }
    (void)app.emit_to(label, kDownloadProgressEvent, Json{{"rid", rid}, {"event", "Progress"}, {"chunkLength", chunk}});
  };
}

Result<std::shared_ptr<UpdateResource>> resource_of(PluginCall& call, Resources& res) {
  Args a(call);
  auto rid = QOVA_TRY(a.integer("rid"));
  auto r = rid > 0 ? res.get<UpdateResource>(static_cast<std::uint64_t>(rid), call.label) : nullptr;
  if (!r) return fail("The update is no longer available; check for updates again.");
  return r;
}

Result<void> download_into(PluginCall& call, UpdateResource& r, std::uint64_t rid) {
  auto package = QOVA_TRY(r.update.download(progress_to(call.app, call.label, rid)));
  (void)call.app.emit_to(call.label, kDownloadProgressEvent, Json{{"rid", rid}, {"event", "Finished"}});
  r.package = std::move(package);
  return {};
}

}  // namespace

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
  app.manage<UpdaterDefaults>(defaults);
  Resources* res = &install_resources(app);

  app.register_plugin_command("updater", "check", [defaults, res](PluginCall call) {
    on_async_pool(std::move(call), [defaults, res](PluginCall& c) {
      auto u = updater::Updater::create(defaults->config);
      if (!u) return c.responder.reject(u.error().message);
      auto found = u->check();
      if (!found) return c.responder.reject(found.error().message);
      if (!*found) return c.responder.resolve(nullptr);
      const auto& rel = (*found)->release();
      Json meta{{"rid", nullptr},
                {"currentVersion", (*found)->current_version()},
                {"version", rel.version},
                {"date", rel.pub_date ? Json(*rel.pub_date) : Json(nullptr)},
                {"body", rel.notes ? Json(*rel.notes) : Json(nullptr)},
                {"rawJson", rel.raw}};
      meta["rid"] = res->add(c.label, std::make_shared<UpdateResource>(std::move(**found)));
      c.responder.resolve(std::move(meta));
    });
  });

  app.register_plugin_command("updater", "download", [res](PluginCall call) {
    on_async_pool(std::move(call), [res](PluginCall& c) {
      auto r = resource_of(c, *res);
      if (!r) return c.responder.reject(r.error().message);
      std::lock_guard g((*r)->mu);
      auto rid = static_cast<std::uint64_t>(c.args.value("rid", 0));
      if (auto d = download_into(c, **r, rid); !d) return c.responder.reject(d.error().message);
      c.responder.resolve(nullptr);
    });
  });

  app.register_plugin_command("updater", "install", [res](PluginCall call) {
    on_async_pool(std::move(call), [res](PluginCall& c) {
      auto r = resource_of(c, *res);
      if (!r) return c.responder.reject(r.error().message);
      std::lock_guard g((*r)->mu);
      if (!(*r)->package) return c.responder.reject("The update is not downloaded yet.");
      if (auto i = (*r)->update.install(*(*r)->package); !i) return c.responder.reject(i.error().message);
      c.responder.resolve(nullptr);
    });
  });

  app.register_plugin_command("updater", "download_and_install", [res](PluginCall call) {
    on_async_pool(std::move(call), [res](PluginCall& c) {
      auto r = resource_of(c, *res);
      if (!r) return c.responder.reject(r.error().message);
      std::lock_guard g((*r)->mu);
      auto rid = static_cast<std::uint64_t>(c.args.value("rid", 0));
      if (auto d = download_into(c, **r, rid); !d) return c.responder.reject(d.error().message);
      if (auto i = (*r)->update.install(*(*r)->package); !i) return c.responder.reject(i.error().message);
      c.responder.resolve(nullptr);
    });
  });
}

}  // namespace qova::shell::plugins
