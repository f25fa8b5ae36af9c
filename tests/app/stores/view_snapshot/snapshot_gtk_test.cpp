// A snapshot of the stand-in page in the GTK shell on the display of
// scripts/with-services (skipped without one): the PNG has the size of the
// rectangle and the page's colours where the rectangle lies.
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/shell/assets.h"
#include "platform/shell/gtk/gtk_app.h"
#include "src/stores/view_snapshot/view_snapshot.h"
#include "support/wait_until.h"

namespace qova_desktop_app_lib::view_snapshot {
namespace {

using Png = std::vector<std::uint8_t>;

struct Decoded {
  int width = 0;
  int height = 0;
  std::uint32_t center = 0;  // 0xAARRGGBB
};

// Cairo pulls the PNG through the callback in pieces of its own choosing, and `reader` remembers
// how far it has got. The whole image is read before the create call returns, so a reader on the
// stack lives long enough. Bytes that do not form a readable PNG give nullopt.
std::optional<Decoded> decode(const Png& png) {
  struct Reader {
    const Png* bytes;
    std::size_t at = 0;
  } reader{&png};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* data, unsigned int length) -> cairo_status_t {
        auto* r = static_cast<Reader*>(closure);
        // `at` never passes the size, so this subtraction cannot wrap, whereas `at + length` would
        // need its own overflow check. A PNG cut short ends as a cairo read error, not as a read
        // past the vector.
        if (r->bytes->size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, r->bytes->data() + r->at, length);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  // Cairo reports failure through an error surface, never through a null pointer, so the status
  // must be asked before the size or the pixels are used.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return std::nullopt;
  }
  Decoded d;
  d.width = cairo_image_surface_get_width(s);
  d.height = cairo_image_surface_get_height(s);
  // The stride counts bytes and may include padding, so the row is found on the byte pointer and
  // only then read as 32-bit pixels. A 40 by 8 image is sampled at row 4, column 20.
  auto* row = cairo_image_surface_get_data(s) + (d.height / 2) * cairo_image_surface_get_stride(s);
  d.center = reinterpret_cast<const std::uint32_t*>(row)[d.width / 2];
  cairo_surface_destroy(s);
  return d;
}

TEST(ViewSnapshotGtk, ARectangleOfTheStandInPageIsAPngOfItsSizeAndColour) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under scripts/with-services)";
  static qova::shell::AssetTable assets(qova::web_assets::entries(), qova::web_assets::script_hashes());
  std::optional<Result<Png>> header, body, zoomed;
  std::atomic<bool> loaded{false};

  qova::shell::Builder b;
  b.identifier = "com.tessiro.desktop.snapshottest";
  b.assets = &assets;
  b.page_load_hooks.push_back(
      [&loaded](qova::shell::App&, const std::string& label, qova::shell::PageLoad ev, const std::string&) {
        if (label == "main" && ev == qova::shell::PageLoad::Finished) loaded = true;
      });
  // Declared outside `setup` so that it can be joined once the loop has ended. It stays unstarted
  // when the window cannot be created.
  std::thread worker;
  b.setup = [&](qova::shell::App& app) -> qova::base::Result<void> {
    qova::shell::WindowConfig c;
    c.label = "main";
    c.url = "index.html";
    c.title = "snapshot-test";
    c.size = {800, 600};
    c.position = qova::shell::Position{0, 0};
    auto w = app.create_window(c);
    if (!w) return std::unexpected(w.error());
    // Each capture blocks until the main thread has answered, so it needs a thread of its own
    // while `run` serves the loop. The references stay valid because the test joins the worker
    // before its locals go.
    worker = std::thread([&app, &loaded, &header, &body, &zoomed] {
      // The result is ignored on purpose: after a timeout the worker still goes on to the exit
      // call, and the check of `loaded` below reports the failure.
      qova::testing::wait_until([&] { return loaded.load(); }, std::chrono::seconds(30));
      // The header band (#f4f3ff) right of the title, and the white body.
      header = capture_view_snapshot(app, "main", {600, 4, 40, 8});
      body = capture_view_snapshot(app, "main", {100.5, 300, 21, 10});
      // At page zoom 1.5 the same CSS rectangle covers 1.5 times the pixels.
      std::promise<void> zoom_set;
      (void)app.run_on_main([&app, &zoom_set] {
        webkit_web_view_set_zoom_level(static_cast<WebKitWebView*>(app.window("main")->native_webview()), 1.5);
        zoom_set.set_value();
      });
      // Without this wait the third capture could be taken at the old zoom.
      zoom_set.get_future().wait();
      zoomed = capture_view_snapshot(app, "main", {400, 4, 40, 8});
      (void)app.run_on_main([&app] { app.exit(0); });
    });
    return {};
  };
  auto code = qova::shell::gtk::run(std::move(b), {});
  // The join comes before any result is read, since the worker writes them without a lock.
  if (worker.joinable()) worker.join();
  ASSERT_TRUE(code) << code.error().message;
  ASSERT_TRUE(loaded.load());
  // The optional tells whether the worker got as far as this capture, the Result inside it whether
  // the capture succeeded.
  ASSERT_TRUE(header && *header) << (header ? header->error().message : "no answer");
  ASSERT_TRUE(body && *body) << (body ? body->error().message : "no answer");

  auto h = decode(**header);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->width, 40);
  EXPECT_EQ(h->height, 8);
  EXPECT_EQ(h->center, 0xfff4f3ffu);
  ASSERT_TRUE(zoomed && *zoomed) << (zoomed ? zoomed->error().message : "no answer");
  auto z = decode(**zoomed);
  ASSERT_TRUE(z);
  // 40 by 8 at zoom 1.5 gives 60 by 12.
  EXPECT_EQ(z->width, 60);
  EXPECT_EQ(z->height, 12);
  EXPECT_EQ(z->center, 0xfff4f3ffu);
  auto w = decode(**body);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->width, 22);  // 100.5 to 121.5 covers 22 whole pixels
  EXPECT_EQ(w->height, 10);
  EXPECT_EQ(w->center, 0xffffffffu);
}

}  // namespace
}  // namespace qova_desktop_app_lib::view_snapshot
