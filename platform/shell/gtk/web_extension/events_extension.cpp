// The web-process side of a page's event stream (events_protocol.h): the
// stream's lines go from its socket straight to the page's bridge, without
// WebKit's resource loading in the UI and web processes in between.
//
// On each new document of a main frame the window gets the object
// kEventsGlobal with open(key, names, handler) and close(id); the bridge
// script takes it before any other script runs. handler(kind, text) hears
// "open" once the stream is there, "lines" with one or more whole lines,
// and "end" when the stream ends or was refused (text: the sentence).
// Everything runs on the web process's main thread.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <map>
#include <string>

#include "platform/shell/gtk/web_extension/events_protocol.h"

namespace qova::shell::gtk {
namespace {

struct Stream {
  guint64 page = 0;
  JSCValue* handler = nullptr;
  int fd = -1;
  guint watch = 0;
  std::string rest;  // a line not yet whole
};

// Streams by their id: opening ones (no descriptor yet) and open ones.
std::map<unsigned, Stream>& streams() {
  static std::map<unsigned, Stream> all;
  return all;
}
unsigned next_id = 1;

void drop(unsigned id) {
  auto it = streams().find(id);
  if (it == streams().end()) return;
  Stream s = std::move(it->second);
  streams().erase(it);
  if (s.watch) g_source_remove(s.watch);
  if (s.fd >= 0) ::close(s.fd);
  if (s.handler) g_object_unref(s.handler);
}

// Tells the page, then forgets the stream when it has ended. The handler
// is held while it runs: it may close the stream itself.
void tell(unsigned id, const char* kind, const char* text) {
  auto it = streams().find(id);
  if (it == streams().end()) return;
  JSCValue* handler = JSC_VALUE(g_object_ref(it->second.handler));
  JSCValue* r = jsc_value_function_call(handler, G_TYPE_STRING, kind, G_TYPE_STRING, text, G_TYPE_NONE);
  if (r) g_object_unref(r);
  jsc_context_clear_exception(jsc_value_get_context(handler));
  g_object_unref(handler);
}

void end(unsigned id, const char* sentence) {
  tell(id, "end", sentence);
  drop(id);
}

void drop_page(guint64 page) {
  for (auto it = streams().begin(); it != streams().end();) {
    const unsigned id = it->first;
    const bool ours = it->second.page == page;
    ++it;
    if (ours) drop(id);
  }
}

gboolean on_readable(gint fd, GIOCondition, gpointer data) {
  const auto id = static_cast<unsigned>(GPOINTER_TO_UINT(data));
  auto it = streams().find(id);
  if (it == streams().end()) return G_SOURCE_REMOVE;
  char buf[64 * 1024];
  // The socket is non-blocking, so a read is never interrupted by a signal.
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
  if (n <= 0) {
    it->second.watch = 0;  // the source ends with this answer
    end(id, "");
    return G_SOURCE_REMOVE;
  }
  std::string& rest = it->second.rest;
  rest.append(buf, static_cast<std::size_t>(n));
  const auto last = rest.rfind('\n');
  if (last == std::string::npos) return G_SOURCE_CONTINUE;
  // Whole lines only; the empty first line carries nothing.
  std::string lines = rest.substr(0, last);
  rest.erase(0, last + 1);
  if (lines.find_first_not_of('\n') != std::string::npos) tell(id, "lines", lines.c_str());
  return streams().count(id) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void on_open_answer(GObject* page, GAsyncResult* result, gpointer data) {
  const auto id = static_cast<unsigned>(GPOINTER_TO_UINT(data));
  GError* error = nullptr;
  WebKitUserMessage* answer = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, &error);
  int fd = -1;
  std::string refused;
  if (!answer) {
    refused = std::string("The event stream could not be opened: ") + (error ? error->message : "no answer") + ".";
    if (error) g_error_free(error);
  } else {
    GUnixFDList* list = webkit_user_message_get_fd_list(answer);
    if (list && g_unix_fd_list_get_length(list) == 1) {
      fd = g_unix_fd_list_get(list, 0, nullptr);
    } else {
      GVariant* p = webkit_user_message_get_parameters(answer);
      const char* sentence = nullptr;
      if (p && g_variant_is_of_type(p, G_VARIANT_TYPE("(s)"))) g_variant_get(p, "(&s)", &sentence);
      refused = sentence ? sentence : "The event stream was refused.";
    }
    g_object_unref(answer);
  }
  auto it = streams().find(id);
  if (it == streams().end()) {
    // Closed, or its document gone, while it opened.
    if (fd >= 0) ::close(fd);
    return;
  }
  if (fd < 0) return end(id, refused.c_str());
  g_unix_set_fd_nonblocking(fd, TRUE, nullptr);
  it->second.fd = fd;
  it->second.watch =
      g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, GUINT_TO_POINTER(id));
  tell(id, "open", "");
}

WebKitWebExtension* extension = nullptr;
std::string app_origin;  // scheme://host

// open(key, names, handler): the stream's id, 0 when `handler` is not a
// function or the page is gone.
guint js_open(const char* key, const char* names, JSCValue* handler, gpointer data) {
  const guint64 page_id = *static_cast<guint64*>(data);
  WebKitWebPage* page = webkit_web_extension_get_page(extension, page_id);
  if (!page || !key || !names || !handler || !jsc_value_is_function(handler)) return 0;
  const unsigned id = next_id++;
  Stream& s = streams()[id];
  s.page = page_id;
  s.handler = JSC_VALUE(g_object_ref(handler));
  WebKitUserMessage* message = webkit_user_message_new(kOpenEventsMessage, g_variant_new("(ss)", key, names));
  webkit_web_page_send_message_to_view(page, message, nullptr, on_open_answer, GUINT_TO_POINTER(id));
  return id;
}

// close(id): the stream ends here; the application sees it gone with its
// next write.
void js_close(guint id, gpointer) { drop(id); }

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  const guint64 page_id = webkit_web_page_get_id(page);
  // A new document: the streams of the one before end with it.
  drop_page(page_id);
  const char* uri = webkit_frame_get_uri(frame);
  if (app_origin.empty() || !uri || !of_origin(app_origin, uri)) return;
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* api = jsc_value_new_object(ctx, nullptr, nullptr);
  JSCValue* open = jsc_value_new_function(
      ctx, "open", G_CALLBACK(js_open), new guint64(page_id), [](gpointer d) { delete static_cast<guint64*>(d); },
      G_TYPE_UINT, 3, G_TYPE_STRING, G_TYPE_STRING, JSC_TYPE_VALUE);
  JSCValue* close =
      jsc_value_new_function(ctx, "close", G_CALLBACK(js_close), nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_UINT);
  jsc_value_object_set_property(api, "open", open);
  jsc_value_object_set_property(api, "close", close);
  JSCValue* global = jsc_context_get_global_object(ctx);
  jsc_value_object_define_property_data(global, kEventsGlobal, JSC_VALUE_PROPERTY_CONFIGURABLE, api);
  for (JSCValue* v : {global, close, open, api}) g_object_unref(v);
  g_object_unref(ctx);
}

void on_page_gone(gpointer data, GObject*) {
  drop_page(*static_cast<guint64*>(data));
  delete static_cast<guint64*>(data);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_object_weak_ref(G_OBJECT(page), on_page_gone, new guint64(webkit_web_page_get_id(page)));
}

}  // namespace
}  // namespace qova::shell::gtk

extern "C" __attribute__((visibility("default"))) void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* data) {
  using namespace qova::shell::gtk;
  qova::shell::gtk::extension = extension;
  auto* origin = const_cast<GVariant*>(data);
  if (origin && g_variant_is_of_type(origin, G_VARIANT_TYPE_STRING)) app_origin = g_variant_get_string(origin, nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
