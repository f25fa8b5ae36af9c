// Pictures of a webview: WebKit's snapshot of the visible area, cropped to
// the asked area and encoded as PNG.
#include <cairo.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/shell/gtk/gtk_shell.h"

namespace qova::shell::gtk {
namespace {

// Copies `area` (logical pixels) out of a snapshot surface at its device
// scale; pixels outside the surface stay transparent.
Result<std::vector<std::uint8_t>> crop_to_png(cairo_surface_t* shot, const ViewArea& area) {
  // A null surface or one in an error state has no pixels to read, so it is refused before any
  // other call on it.
  if (!shot || cairo_surface_status(shot) != CAIRO_STATUS_SUCCESS)
    return std::unexpected(Error(kSnapshotNoImage, "The snapshot has no image."));
  cairo_surface_t* image = nullptr;
  // An image surface gets an extra reference and is read in place; any other kind is mapped to an
  // image first. Each way needs its own undoing, which release picks by the same test.
  if (cairo_surface_get_type(shot) == CAIRO_SURFACE_TYPE_IMAGE) {
    image = cairo_surface_reference(shot);
  } else {
    image = cairo_surface_map_to_image(shot, nullptr);
  }
  // Each return below must call this exactly once, and only after the last read of the source
  // pixels.
  auto release = [&] {
    if (cairo_surface_get_type(shot) == CAIRO_SURFACE_TYPE_IMAGE)
      cairo_surface_destroy(image);
    else
      cairo_surface_unmap_image(shot, image);
  };
  cairo_format_t format = cairo_image_surface_get_format(image);
  // Both accepted formats use 32 bits a pixel, which the copy by std::uint32_t further down relies
  // on.
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS ||
      (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24)) {
    release();
    return std::unexpected(Error(kSnapshotUnreadable, "The snapshot image cannot be read."));
  }
  double sx = 1, sy = 1;
  cairo_surface_get_device_scale(shot, &sx, &sy);
  const int src_w = cairo_image_surface_get_width(image);
  const int src_h = cairo_image_surface_get_height(image);
  // Edges round outwards, so partly covered device pixels are kept. At scale 1.5, x 1 and width 3
  // give x0 = floor(1.5) = 1 and x1 = ceil(6) = 6, five pixels wide.
  const int x0 = static_cast<int>(std::floor(area.x * sx)), y0 = static_cast<int>(std::floor(area.y * sy));
  const int x1 = static_cast<int>(std::ceil((area.x + area.width) * sx));
  const int y1 = static_cast<int>(std::ceil((area.y + area.height) * sy));
  // An area of no width or height still gives a picture of at least one pixel.
  const int w = std::max(1, x1 - x0), h = std::max(1, y1 - y0);
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  if (cairo_surface_status(out) != CAIRO_STATUS_SUCCESS) {
    // Cairo reports failure through an error surface, not null, and that is destroyed like any
    // other.
    cairo_surface_destroy(out);
    release();
    return std::unexpected(Error(kSnapshotEncode, "The snapshot cannot be encoded."));
  }
  cairo_surface_flush(image);
  cairo_surface_flush(out);
  const unsigned char* src = cairo_image_surface_get_data(image);
  unsigned char* dst = cairo_image_surface_get_data(out);
  const int src_stride = cairo_image_surface_get_stride(image), dst_stride = cairo_image_surface_get_stride(out);
  // The columns that lie in both the area and the source. With src_w 100, x0 -10 and w 50, cx0 is
  // 0 and cx1 is 40, and writing starts at output column cx0 - x0 = 10.
  const int cx0 = std::clamp(x0, 0, src_w), cx1 = std::clamp(x0 + w, 0, src_w);
  for (int row = 0; row < h; ++row) {
    int sy_row = y0 + row;
    // Skipped rows keep the zeros a new image surface starts with, which are transparent.
    if (sy_row < 0 || sy_row >= src_h || cx1 <= cx0) continue;
    const auto* from = reinterpret_cast<const std::uint32_t*>(src + sy_row * src_stride) + cx0;
    auto* to = reinterpret_cast<std::uint32_t*>(dst + row * dst_stride) + (cx0 - x0);
    // RGB24 leaves the top byte undefined, so it is set to opaque alpha here.
    for (int i = 0; i < cx1 - cx0; ++i) to[i] = format == CAIRO_FORMAT_RGB24 ? (from[i] | 0xff000000u) : from[i];
  }
  // Cairo has to be told that the pixels were changed behind its back before it reads them for the
  // PNG.
  cairo_surface_mark_dirty(out);
  release();
  std::vector<std::uint8_t> png;
  cairo_status_t written = cairo_surface_write_to_png_stream(
      out,
      [](void* closure, const unsigned char* data, unsigned int length) -> cairo_status_t {
        auto* bytes = static_cast<std::vector<std::uint8_t>*>(closure);
        // The PNG arrives in several pieces, in order, so each is appended.
        bytes->insert(bytes->end(), data, data + length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(out);
  if (written != CAIRO_STATUS_SUCCESS)
    return std::unexpected(Error(kSnapshotEncode, "The snapshot cannot be encoded."));
  return png;
}

struct SnapshotJob {
  ViewArea area;
  SnapshotDone done;
};

}  // namespace

// An error returned here means `done` is not called; success only means the snapshot was started,
// and `done` hears the picture or the error later.
Result<void> GtkShellWindow::snapshot_png(ViewArea area, SnapshotDone done) {
  QOVA_TRY(check());
  auto* job = new SnapshotJob{area, std::move(done)};
  webkit_web_view_get_snapshot(
      webview_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the job released to WebKit as a raw pointer, so both ways out free it.
        std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
        GError* error = nullptr;
        cairo_surface_t* shot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!shot) {
          std::string text = error && error->message ? error->message : "";
          if (error) g_error_free(error);
          job->done(std::unexpected(Error(kSnapshotFailed, std::move(text))));
          return;
        }
        auto png = crop_to_png(shot, job->area);
        // The PNG bytes are a copy of their own, so the surface can go before `done` runs.
        cairo_surface_destroy(shot);
        job->done(std::move(png));
      },
      job);
  return {};
}

}  // namespace qova::shell::gtk
