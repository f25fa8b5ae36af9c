// The scheme: which handler a request goes to, the answers WebKit takes,
// and the web client's files.
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <string>

#include "platform/net/url.h"
#include "platform/shell/gtk/gtk_shell.h"

namespace qova::shell::gtk {

// Chooses by the decoded path: the IPC prefix first, then the exact events path, and the rest goes
// to the web client's files. Decoding comes before the comparison, so an escaped spelling reaches
// the same handler. A null path counts as "/".
void GtkShellApp::handle_scheme(WebKitURISchemeRequest* request) {
  const char* p = webkit_uri_scheme_request_get_path(request);
  std::string path = qova::net::percent_decode(p ? p : "/");
  if (path.starts_with(kIpcPrefix)) return serve_ipc(request, path.substr(kIpcPrefix.size()));
  if (path == kEventsPath) return serve_events(request);
  serve_asset(request, path);
}

// Takes over the caller's reference to `stream` and releases it at the end; the response holds its
// own, so WebKit can go on reading after the return. An empty `answer_kind` leaves the
// x-qova-answer header out.
void finish_stream(WebKitURISchemeRequest* request, int status, std::string_view answer_kind, const char* type,
                   GInputStream* stream, gint64 length,
                   std::initializer_list<std::pair<const char*, std::string>> extra) {
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(resp, status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, type);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Cache-Control", "no-store");
  if (!answer_kind.empty()) soup_message_headers_append(h, "x-qova-answer", std::string(answer_kind).c_str());
  for (const auto& [name, value] : extra) soup_message_headers_append(h, name, value.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

// Consumes `gb`: the memory stream holds its own reference to the bytes, so the caller's is
// dropped here.
void finish_bytes(WebKitURISchemeRequest* request, int status, std::string_view answer_kind, const char* type,
                  GBytes* gb) {
  finish_stream(request, status, answer_kind, type, g_memory_input_stream_new_from_bytes(gb),
                static_cast<gint64>(g_bytes_get_size(gb)));
  g_bytes_unref(gb);
}

void finish_text(WebKitURISchemeRequest* request, int status, std::string_view answer_kind, const std::string& type,
                 std::vector<std::uint8_t> bytes) {
  finish_bytes(request, status, answer_kind, type.c_str(), owned_bytes(std::move(bytes)));
}

void GtkShellApp::serve_asset(WebKitURISchemeRequest* request, const std::string& path) {
  if (!builder_.assets) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no web client");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  auto served = builder_.assets->serve(path);
  // Fails when the table has no page to fall back to or the entry's data does not unpack.
  if (!served) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, served.error().message.c_str());
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  // A path without an entry of its own is also answered with 200 when resolve() falls back to
  // "/index.html".
  finish_text(request, 200, "", served->mime_type, std::move(served->bytes));
}

}  // namespace qova::shell::gtk
