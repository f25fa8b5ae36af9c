// The web-process side of a page's event stream (events_protocol.h): the
// stream's lines go from its socket straight to the page's bridge, without
// WebKit's resource loading in the UI and web processes in between.
//
// On each new document of a main frame the window gets the object
// kEventsGlobal with open(key, names, handler) and close(id); the bridge
// script takes it before any other script runs. handler(kind, text) hears
// "open" once the stream is there, "lines" with one or more whole lines,
// and "end" when the stream ends or was refused (text: the sentence).
// The same object has answer(key, id, length, handler): it takes a large
// answer the application holds for the page, and handler(ok, value) hears
// the parsed answer (ok) or the sentence that refused it.
// Everything runs on the web process's main thread.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <deque>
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
unsigned g_next_id = 1;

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

// Held answers asked for and not yet here, by their request's number.
struct Take {
  guint64 page = 0;
  JSCValue* handler = nullptr;
  std::size_t length = 0;
  std::string key, id;
};
std::map<unsigned, Take>& takes() {
  static std::map<unsigned, Take> all;
  return all;
}
unsigned g_next_take = 1;

// Mappings of a page's held-answer files, kept from one answer to the
// next: the application writes the page's next answer into a file given
// back, and a kept mapping reads it without faulting its pages in again.
// As many as the application keeps files for a page; the oldest goes
// beyond that.
constexpr std::size_t kKeptMappings = 2;
std::map<guint64, std::deque<HeldMapping>>& mappings() {
  static std::map<guint64, std::deque<HeldMapping>> all;
  return all;
}

// The mapping of `fd`'s file for `page`, kept or new; null when it cannot
// be mapped. Good until the next call.
const HeldMapping* mapping_for(guint64 page, int fd) {
  auto& kept = mappings()[page];
  for (const auto& m : kept)
    if (maps_file(m, fd)) return &m;
  HeldMapping m = map_held_file(fd);
  if (!m.data) return nullptr;
  if (kept.size() >= kKeptMappings) {
    unmap_held_file(kept.front());
    kept.pop_front();
  }
  kept.push_back(m);
  return &kept.back();
}

void drop_page(guint64 page) {
  if (auto it = mappings().find(page); it != mappings().end()) {
    for (const auto& m : it->second) unmap_held_file(m);
    mappings().erase(it);
  }
  for (auto it = streams().begin(); it != streams().end();) {
    const unsigned id = it->first;
    const bool ours = it->second.page == page;
    ++it;
    if (ours) drop(id);
  }
  for (auto it = takes().begin(); it != takes().end();) {
    if (it->second.page != page) {
      ++it;
      continue;
    }
    g_object_unref(it->second.handler);
    it = takes().erase(it);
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

// The one descriptor of the view's reply to a message this extension
// sent, or -1 with the sentence that refused it in `refused`: the reply's
// own (s), `otherwise` without one, or `failed` and the reason when no
// reply came.
int reply_fd(GObject* page, GAsyncResult* result, const char* failed, const char* otherwise, std::string& refused) {
  GError* error = nullptr;
  WebKitUserMessage* answer = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, &error);
  if (!answer) {
    refused = std::string(failed) + ": " + (error ? error->message : "no answer") + ".";
    if (error) g_error_free(error);
    return -1;
  }
  int fd = -1;
  GUnixFDList* list = webkit_user_message_get_fd_list(answer);
  if (list && g_unix_fd_list_get_length(list) == 1) fd = g_unix_fd_list_get(list, 0, nullptr);
  if (fd < 0) {
    GVariant* p = webkit_user_message_get_parameters(answer);
    const char* sentence = nullptr;
    if (p && g_variant_is_of_type(p, G_VARIANT_TYPE("(s)"))) g_variant_get(p, "(&s)", &sentence);
    refused = sentence ? sentence : otherwise;
  }
  g_object_unref(answer);
  return fd;
}

void on_open_answer(GObject* page, GAsyncResult* result, gpointer data) {
  const auto id = static_cast<unsigned>(GPOINTER_TO_UINT(data));
  std::string refused;
  const int fd =
      reply_fd(page, result, "The event stream could not be opened", "The event stream was refused.", refused);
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

WebKitWebExtension* g_extension = nullptr;

// Tells the application that the page is done with the file of the held
// answer `id`: it may write the page's next answer into it.
void give_back(guint64 page_id, const std::string& key, const std::string& id) {
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, page_id);
  if (!page) return;
  WebKitUserMessage* message =
      webkit_user_message_new(kGiveBackAnswerMessage, g_variant_new("(ss)", key.c_str(), id.c_str()));
  webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
}

void on_answer_taken(GObject* page, GAsyncResult* result, gpointer data) {
  std::string refused;
  const int fd = reply_fd(page, result, "The answer could not be taken", "The answer was refused.", refused);
  auto it = takes().find(GPOINTER_TO_UINT(data));
  if (it == takes().end()) {
    // Its document is gone, and the application's held answers with it.
    if (fd >= 0) ::close(fd);
    return;
  }
  Take t = std::move(it->second);
  takes().erase(it);
  JSCContext* ctx = jsc_value_get_context(t.handler);
  JSCValue* value = nullptr;
  if (fd >= 0) {
    const HeldMapping* m = mapping_for(t.page, fd);
    ::close(fd);
    if (const char* text = m ? held_answer_text(*m, t.length) : nullptr) {
      // Copied by the parse: the file is not read after it.
      value = jsc_value_new_from_json(ctx, text);
      if (value && jsc_context_get_exception(ctx)) g_clear_object(&value);
      jsc_context_clear_exception(ctx);
      if (!value) refused = "The answer is not JSON text.";
    } else {
      refused = "The answer arrived incomplete.";
    }
  }
  if (!value) value = jsc_value_new_string(ctx, refused.c_str());
  JSCValue* r = jsc_value_function_call(t.handler, G_TYPE_BOOLEAN, refused.empty(), JSC_TYPE_VALUE, value, G_TYPE_NONE);
  if (r) g_object_unref(r);
  jsc_context_clear_exception(ctx);
  g_object_unref(value);
  g_object_unref(t.handler);
  if (fd >= 0) give_back(t.page, t.key, t.id);
}

std::string g_app_origin;  // scheme://host

// open(key, names, handler): the stream's id, 0 when `handler` is not a
// function or the page is gone.
guint js_open(const char* key, const char* names, JSCValue* handler, gpointer data) {
  const guint64 page_id = *static_cast<guint64*>(data);
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, page_id);
  if (!page || !key || !names || !handler || !jsc_value_is_function(handler)) return 0;
  const unsigned id = g_next_id++;
  Stream& s = streams()[id];
  s.page = page_id;
  s.handler = JSC_VALUE(g_object_ref(handler));
  WebKitUserMessage* message = webkit_user_message_new(kOpenEventsMessage, g_variant_new("(ss)", key, names));
  webkit_web_page_send_message_to_view(page, message, nullptr, on_open_answer, GUINT_TO_POINTER(id));
  return id;
}

// answer(key, id, length, handler): false when `handler` is not a function
// or the page is gone; else handler hears the answer later.
gboolean js_answer(const char* key, const char* id, double length, JSCValue* handler, gpointer data) {
  const guint64 page_id = *static_cast<guint64*>(data);
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, page_id);
  if (!page || !key || !id || !handler || !jsc_value_is_function(handler) || !(length >= 0) || length > 1e12)
    return FALSE;
  const unsigned n = g_next_take++;
  takes()[n] = Take{page_id, JSC_VALUE(g_object_ref(handler)), static_cast<std::size_t>(length), key, id};
  WebKitUserMessage* message = webkit_user_message_new(kTakeAnswerMessage, g_variant_new("(ss)", key, id));
  webkit_web_page_send_message_to_view(page, message, nullptr, on_answer_taken, GUINT_TO_POINTER(n));
  return TRUE;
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
  if (g_app_origin.empty() || !uri || !of_origin(g_app_origin, uri)) return;
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* api = jsc_value_new_object(ctx, nullptr, nullptr);
  JSCValue* open = jsc_value_new_function(
      ctx, "open", G_CALLBACK(js_open), new guint64(page_id), [](gpointer d) { delete static_cast<guint64*>(d); },
      G_TYPE_UINT, 3, G_TYPE_STRING, G_TYPE_STRING, JSC_TYPE_VALUE);
  JSCValue* close =
      jsc_value_new_function(ctx, "close", G_CALLBACK(js_close), nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_UINT);
  JSCValue* answer = jsc_value_new_function(
      ctx, "answer", G_CALLBACK(js_answer), new guint64(page_id), [](gpointer d) { delete static_cast<guint64*>(d); },
      G_TYPE_BOOLEAN, 4, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_DOUBLE, JSC_TYPE_VALUE);
  jsc_value_object_set_property(api, "open", open);
  jsc_value_object_set_property(api, "close", close);
  jsc_value_object_set_property(api, "answer", answer);
  JSCValue* global = jsc_context_get_global_object(ctx);
  jsc_value_object_define_property_data(global, kEventsGlobal, JSC_VALUE_PROPERTY_CONFIGURABLE, api);
  for (JSCValue* v : {global, answer, close, open, api}) g_object_unref(v);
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
  qova::shell::gtk::g_extension = extension;
  auto* origin = const_cast<GVariant*>(data);
  if (origin && g_variant_is_of_type(origin, G_VARIANT_TYPE_STRING))
    g_app_origin = g_variant_get_string(origin, nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
