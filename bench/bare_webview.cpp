// The floor of the bridge benchmarks: a bare WebKitGTK window of 1460x800
// with one custom scheme ("bench") that serves one page and answers POST
// requests, with no application around it. It loads the page, runs
// bench/harness.js against its own scheme and prints one JSON line:
// {"median_ms":..,"p99_ms":..,"mib_per_s":..,"load_epoch_ms":..,
//  "read_mib_per_s":..,"read_ms":..}.
//
// POST /ipc/json/<n> answers a JSON string value of n characters, the text
// bench/run_bridge_bench.py puts in the file the app's files_read reads
// (bench_text): the floor of a JSON answer of that size. The page calls it
// as readJson(n). POST /ipc/bytes/<n> answers n raw bytes
// (application/octet-stream): the floor of a raw byte answer of that size.
//
// Every /ipc body is read into one buffer sized from its length, so
// that the peak memory of a large body here is the floor of the app's for
// the same request: sink(bytes) posts a raw body, sinkText(text) the JSON
// text {"text": text}, as the app's page sends a string argument.
//
//   qova_bench_bare_webview <harness.js> [--automation] [--page <folder>] [--ticks]
//
// With --automation (as WebKitWebDriver starts it) it only loads the page
// and hands an automation session its webview, so that cold start can be
// measured through the driver exactly as for the app. With --page it shows
// the files of <folder> instead of its own page, "/" being index.html and
// a path with no file answered with index.html as the app answers it: the
// web client the app embeds, so that cold start can be set beside the
// app's with the same page to load (the bench calls are not defined then).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string g_page;
std::string g_page_dir;
bool g_automation = false;
bool g_ticks = false;
WebKitWebView* g_view = nullptr;

void answer(WebKitURISchemeRequest* request, const std::string& type, std::string body) {
  auto* heap = new std::string(std::move(body));
  GBytes* b = g_bytes_new_with_free_func(
      heap->data(), heap->size(), [](gpointer d) { delete static_cast<std::string*>(d); }, heap);
  GInputStream* s = g_memory_input_stream_new_from_bytes(b);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(s, static_cast<gint64>(g_bytes_get_size(b)));
  webkit_uri_scheme_response_set_content_type(r, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, r);
  g_object_unref(r);
  g_object_unref(s);
  g_bytes_unref(b);
}

// The line repeated and cut to `n` characters, as a JSON string value.
const std::string& json_text(std::size_t n) {
  static std::map<std::size_t, std::string> made;
  auto& out = made[n];
  if (!out.empty()) return out;
  static constexpr char kLine[] = "The quick brown fox jumps over the lazy dog. 0123456789\n";
  out.reserve(n + n / 40 + 2);
  out += '"';
  for (std::size_t i = 0; i < n; ++i) {
    char c = kLine[i % (sizeof kLine - 1)];
    if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  out += '"';
  return out;
}

// The request's body in one buffer sized from the length the page announces
// in "x-qova-length" (WebKit gives a scheme handler no Content-Length): the
// least a handler of this scheme can hold of a body it has read.
std::vector<char> read_body(WebKitURISchemeRequest* request) {
  std::vector<char> body;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) return body;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* length = headers ? soup_message_headers_get_one(headers, "x-qova-length") : nullptr;
  goffset announced = length ? g_ascii_strtoll(length, nullptr, 10) : 0;
  body.resize(announced > 0 ? static_cast<std::size_t>(announced) + 1 : 256 * 1024);
  std::size_t used = 0;
  for (;;) {
    if (used == body.size()) body.resize(body.size() * 2);
    gssize n = g_input_stream_read(in, body.data() + used, body.size() - used, nullptr, nullptr);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  body.resize(used);
  g_object_unref(in);
  return body;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A file of --page's folder, as the app serves its embedded files.
void answer_file(WebKitURISchemeRequest* request, std::string path) {
  if (path.empty() || path == "/" || path.find("..") != std::string::npos) path = "/index.html";
  if (!g_file_test((g_page_dir + path).c_str(), G_FILE_TEST_IS_REGULAR)) path = "/index.html";
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".html", "text/html"},    {".js", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"}, {".txt", "text/plain"},     {".json", "application/json"}};
  const auto dot = path.rfind('.');
  const auto type = dot == std::string::npos ? kTypes.end() : kTypes.find(path.substr(dot));
  answer(request, type == kTypes.end() ? "application/octet-stream" : type->second, read_file(g_page_dir + path));
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (!g_page_dir.empty() && !path.starts_with("/ipc/") && path != "/result") return answer_file(request, path);
  if (path == "/" || path == "/index.html") return answer(request, "text/html", g_page);
  if (path == "/result") {
    GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
    std::string out;
    char buf[4096];
    gssize n;
    while (in && (n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr)) > 0)
      out.append(buf, static_cast<std::size_t>(n));
    if (in) g_object_unref(in);
    std::printf("%s\n", out.c_str());
    std::fflush(stdout);
    answer(request, "application/json", "null");
    gtk_main_quit();
    return;
  }
  // /ipc: read the whole body, as a command call would, and answer null
  // (or, for /ipc/json/<n>, the JSON string value of n characters).
  read_body(request);
  static constexpr std::string_view kJson = "/ipc/json/";
  if (path.starts_with(kJson))
    return answer(request, "application/json", json_text(std::stoul(path.substr(kJson.size()))));
  static constexpr std::string_view kBytes = "/ipc/bytes/";
  if (path.starts_with(kBytes))
    return answer(request, "application/octet-stream", std::string(std::stoul(path.substr(kBytes.size())), 'q'));
  answer(request, "application/json", "null");
}

}  // namespace

int main(int argc, char** argv) {
  std::string harness_path;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--automation") {
      g_automation = true;
    } else if (std::string(argv[i]) == "--ticks") {
      g_ticks = true;
    } else if (std::string(argv[i]) == "--page" && i + 1 < argc) {
      g_page_dir = argv[++i];
    } else {
      harness_path = argv[i];
    }
  }
  if (harness_path.empty()) {
    std::fprintf(stderr,
                 "[bench] usage: qova_bench_bare_webview <harness.js> [--automation] [--page <folder>] [--ticks]\n");
    return 2;
  }
  const std::string harness = read_file(harness_path);
  g_page =
      "<!doctype html><html><head><meta charset=utf-8><title>bench</title></head><body><p>bench</p><script>" + harness +
      "\nconst call = () => fetch('bench://localhost/ipc/ping', {method: 'POST', headers: {'content-type': "
      "'application/json'}, body: '{}'}).then(r => r.json());\n"
      "const sink = (c) => fetch('bench://localhost/ipc/sink', {method: 'POST', headers: {'content-type': "
      "'application/octet-stream', 'x-qova-test': '1', 'x-qova-length': String(c.byteLength)}, body: c}).then(r => "
      "r.text());\n"
      "const sinkText = (t) => { const body = JSON.stringify({text: t}); return fetch("
      "'bench://localhost/ipc/sink_text', {method: 'POST', headers: {'content-type': 'application/json', "
      "'x-qova-length': String(body.length)}, body}).then(r => r.json()); };\n"
      "const readJson = (n) => fetch('bench://localhost/ipc/json/' + n, {method: 'POST', headers: "
      "{'content-type': 'application/json'}, body: JSON.stringify({path: '/bench.txt', offset: 0, maxBytes: n})})"
      ".then(r => r.text()).then(JSON.parse);\n" +
      std::string(g_automation ? ""
                               : "window.addEventListener('load', () => setTimeout(async () => {\n"
                                 "  const r = await qovaBench(call, sink);\n"
                                 "  Object.assign(r, await qovaReadBench(() => readJson(262144), 262144));\n"
                                 "  fetch('bench://localhost/result', {method: 'POST', body: JSON.stringify(r)});\n"
                                 "}, 0));\n") +
      "</script></body></html>";

  gtk_init(&argc, &argv);
  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx), "bench");
  webkit_web_context_register_uri_scheme(ctx, "bench", on_request, nullptr, nullptr);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1460, 800);
  if (g_automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(
        ctx, "automation-started", G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* s, gpointer) {
          g_signal_connect(s, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer) { return g_view; }),
                           nullptr);
        }),
        nullptr);
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "is-controlled-by-automation",
                                            g_automation ? TRUE : FALSE, nullptr));
  g_view = WEBKIT_WEB_VIEW(view);
  gtk_container_add(GTK_CONTAINER(win), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/");
  gtk_widget_show_all(win);
  if (g_ticks) {
    g_timeout_add(
        100,
        +[](gpointer) -> gboolean {
          static constexpr char kTick[] = "window.__bareLevel && window.__bareLevel(0.25)";
          webkit_web_view_evaluate_javascript(g_view, kTick, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }
  gtk_main();
  return 0;
}
