// Page calls on the scheme: who may call, their bodies (whole or in parts),
// the answer's bytes, and the page's event stream.
#include <gio/gunixfdlist.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/base/json.h"
#include "platform/shell/bridge.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "platform/shell/held_answers.h"

namespace qova::shell::gtk {
namespace {

// An answer as WebKit takes it.
struct AnswerBytes {
  int status = 200;
  const char* kind = "json";
  const char* type = "application/json";
  std::variant<std::string, std::vector<std::uint8_t>> bytes;
  // A JSON text answer in its parts, until they are held or joined.
  std::optional<JsonText> parts;
  // JSON text held for the page's extension instead.
  std::shared_ptr<HeldFile> held;
};

AnswerBytes answer_bytes(Answer r, const std::string& command) {
  AnswerBytes a;
  auto error = [&a](std::string sentence) {
    a.status = 400;
    a.kind = "error";
    a.type = "text/plain; charset=utf-8";
    a.bytes = std::move(sentence);
  };
  if (!r) {
    error(std::move(r.error().message));
  } else if (auto* j = std::get_if<Json>(&r->value)) {
    try {
      std::string text;
      qova::base::append_json(text, *j);
      a.bytes = std::move(text);
    } catch (const std::exception&) {
      error("Command " + command + " failed unexpectedly.");
    }
  } else if (auto* t = std::get_if<JsonText>(&r->value)) {
    a.parts = std::move(*t);
  } else {
    a.kind = "bytes";
    a.type = "application/octet-stream";
    a.bytes = std::move(std::get<Bytes>(r->value).data);
  }
  return a;
}

// Moves a large JSON answer into a file of the page's held answers. One
// that cannot be written stays as it is, for the scheme's body.
void hold_answer(AnswerBytes& a, HeldAnswers& held) {
  auto* text = std::get_if<std::string>(&a.bytes);
  if (a.status != 200 || std::string_view(a.kind) != "json" || (!a.parts && !text)) return;
  JsonText borrowed;
  if (!a.parts) borrowed = JsonText::borrowed(*text);
  const JsonText& whole = a.parts ? *a.parts : borrowed;
  if (whole.size() < kHeldAnswerBytes) return;
  auto file = held.write(whole);
  if (!file) return;
  a.held = std::move(*file);
  a.parts.reset();
  a.bytes = std::string();
}

// Puts a JSON text answer's parts together for the scheme's body, when
// they were not held.
void join_parts(AnswerBytes& a) {
  if (!a.parts) return;
  a.bytes = a.parts->joined();
  a.parts.reset();
}

// Takes the answer by reference: a moved-in copy of the variant is what g++ 12
// at -O3 reads as maybe-uninitialized through the std::function it sits in.
void finish_answer(WebKitURISchemeRequest* request, AnswerBytes& answer, GtkShellWindow* w) {
  if (answer.held) {
    if (w) {
      const std::string length = std::to_string(answer.held->text().size());
      const std::string id = w->held->hold(std::move(answer.held));
      GInputStream* empty = g_memory_input_stream_new();
      return finish_stream(request, 200, kHeldAnswerKind, answer.type, empty, 0,
                           {{kHeldAnswerIdHeader, id}, {kHeldAnswerLengthHeader, length}});
    }
    // The window or its page went while the answer was made: the body is
    // the file's text, for a request that WebKit may still want finished.
    const std::string_view text = answer.held->text();
    answer.bytes = std::string(text);
    answer.held.reset();
  }
  GBytes* gb = std::visit([](auto& b) { return owned_bytes(std::move(b)); }, answer.bytes);
  finish_bytes(request, answer.status, answer.kind, answer.type, gb);
}

std::uint64_t nanoseconds_since(std::chrono::steady_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t).count());
}

// The body's size as the request gives it: WebKit hands a scheme handler no
// Content-Length, so the page's script announces it in "x-qova-length"
// (exact for a raw body and for JSON text sent in parts; for JSON text sent
// whole its UTF-16 length, which the UTF-8 bytes only exceed for non-ASCII
// text). 0 when unknown.
std::uint64_t announced_bytes(SoupMessageHeaders* headers) {
  goffset announced = 0;
  if (headers && soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH) {
    announced = soup_message_headers_get_content_length(headers);
  } else if (const char* length = headers ? soup_message_headers_get_one(headers, "x-qova-length") : nullptr) {
    announced = g_ascii_strtoll(length, nullptr, 10);
  }
  return static_cast<std::uint64_t>(std::max<goffset>(0, announced));
}

// Reads the request's body as the body readers take it; the stream goes
// with the reader.
class BodyStream {
 public:
  explicit BodyStream(WebKitURISchemeRequest* request) : in_(webkit_uri_scheme_request_get_http_body(request)) {}
  ~BodyStream() {
    if (in_) g_object_unref(in_);
  }
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;
  PartedBodies::Read reader() {
    return [in = in_](char* into, std::size_t room) -> std::size_t {
      if (!in) return 0;
      const gssize n = g_input_stream_read(in, into, room, nullptr, nullptr);
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    };
  }

 private:
  GInputStream* in_;
};

// The page sends whole only what a part would hold.
static_assert(kBodyPartBytes <= PartedBodies::kMostWholeBody);

// The request's body, sent whole: a raw body is read into bytes, JSON text
// into a string that its largest string value may take.
template <class Buffer>
Result<Buffer> read_body(WebKitURISchemeRequest* request, SoupMessageHeaders* headers, const std::string& command) {
  BodyStream in(request);
  return read_whole_body<Buffer>(command, announced_bytes(headers), in.reader());
}

// A large body comes in parts (parted_bodies.h): WebKit holds the body of a
// request twice while its handler reads it, and parts keep that to a
// part's worth.
Result<std::optional<PartedBody>> take_part(GtkShellWindow& w, const std::string& command, bool raw,
                                            std::string_view part, WebKitURISchemeRequest* request,
                                            SoupMessageHeaders* headers) {
  BodyStream in(request);
  return w.parted.take(command, raw, part, announced_bytes(headers), in.reader());
}

}  // namespace

std::shared_ptr<GtkShellWindow> GtkShellApp::calling_window(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* key = headers ? soup_message_headers_get_one(headers, "x-qova-key") : nullptr;
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  // The key is only known to the page API of app-origin top frames, and a
  // page of another origin cannot send custom headers without a preflight
  // that this scheme never answers.
  if (!method || std::string_view(method) != "POST" || (origin && !same_origin(origin))) return nullptr;
  return keyed_window(webkit_uri_scheme_request_get_web_view(request), key);
}

std::shared_ptr<GtkShellWindow> GtkShellApp::keyed_window(WebKitWebView* wv, const char* key) {
  if (!key || key_ != key) return nullptr;
  auto w = window_of(wv);
  const char* page = wv ? webkit_web_view_get_uri(wv) : nullptr;
  if (!w || !page || !same_origin(page)) return nullptr;
  return w;
}

namespace {

// The names a page listens to, a JSON array of strings.
Result<std::vector<std::string>> event_names(const char* named) {
  auto list = qova::base::read_json(named ? named : "");
  std::vector<std::string> events;
  if (list && list->is_array()) {
    for (const auto& e : *list) {
      if (!e.is_string()) break;
      events.push_back(e.get<std::string>());
    }
  }
  if (!list || !list->is_array() || events.size() != list->size())
    return qova::base::fail("The events to listen to are not a list of names.");
  return events;
}

}  // namespace

// The page's event stream: x-qova-events names the events it listens to
// (a JSON array of strings).
void GtkShellApp::serve_events(WebKitURISchemeRequest* request) {
  auto refuse = [&](int status, const std::string& sentence) {
    finish_text(request, status, "error", "text/plain; charset=utf-8",
                std::vector<std::uint8_t>(sentence.begin(), sentence.end()));
  };
  auto w = calling_window(request);
  if (!w) return refuse(403, std::string(kRefusedCall));
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  auto events = event_names(soup_message_headers_get_one(headers, "x-qova-events"));
  if (!events) return refuse(400, events.error().message);
  auto fd = events_.open(w->label(), std::move(*events));
  if (!fd) return refuse(500, fd.error().message);
  finish_stream(request, 200, "events", "application/x-ndjson", g_unix_input_stream_new(*fd, TRUE), -1);
}

namespace {

// The (key, text) of a message from the web-process extension; false for
// other parameters.
bool key_and_text(WebKitUserMessage* message, const char*& key, const char*& text) {
  GVariant* p = webkit_user_message_get_parameters(message);
  if (!p || !g_variant_is_of_type(p, G_VARIANT_TYPE("(ss)"))) return false;
  g_variant_get(p, "(&s&s)", &key, &text);
  return true;
}

// Answers `message` under its name with `fd` (taken) as the one
// descriptor of the list.
void reply_with_fd(WebKitUserMessage* message, int fd) {
  GUnixFDList* list = g_unix_fd_list_new_from_array(&fd, 1);
  webkit_user_message_send_reply(
      message, webkit_user_message_new_with_fd_list(webkit_user_message_get_name(message), nullptr, list));
  g_object_unref(list);
}

// Answers `message` under its name with the sentence that refused it (s),
// and no descriptor; true.
bool refuse_message(WebKitUserMessage* message, const std::string& sentence) {
  webkit_user_message_send_reply(
      message, webkit_user_message_new(webkit_user_message_get_name(message), g_variant_new("(s)", sentence.c_str())));
  return true;
}

}  // namespace

// The same stream asked for by the web-process extension: the message
// comes from the view's own web process, sent for its main frame; the key
// and the view's page stand for what the request's headers say above. The
// answer carries the reading end.
bool GtkShellApp::open_events_message(WebKitWebView* wv, WebKitUserMessage* message) {
  if (std::string_view(webkit_user_message_get_name(message)) != kOpenEventsMessage) return false;
  const char *key = nullptr, *named = nullptr;
  if (!key_and_text(message, key, named)) return refuse_message(message, std::string(kRefusedCall));
  auto w = keyed_window(wv, key);
  if (!w) return refuse_message(message, std::string(kRefusedCall));
  auto events = event_names(named);
  if (!events) return refuse_message(message, events.error().message);
  auto fd = events_.open(w->label(), std::move(*events));
  if (!fd) return refuse_message(message, fd.error().message);
  reply_with_fd(message, *fd);
  return true;
}

// A held answer taken by the page's web-process extension, asked for as
// an event stream is (open_events_message). The id is good once.
bool GtkShellApp::take_answer_message(WebKitWebView* wv, WebKitUserMessage* message) {
  if (std::string_view(webkit_user_message_get_name(message)) != kTakeAnswerMessage) return false;
  const char *key = nullptr, *id = nullptr;
  if (!key_and_text(message, key, id)) return refuse_message(message, std::string(kRefusedCall));
  auto w = keyed_window(wv, key);
  if (!w) return refuse_message(message, std::string(kRefusedCall));
  auto file = w->held->lend(id);
  if (!file) return refuse_message(message, "The answer is no longer held for this page.");
  reply_with_fd(message, file.release());
  return true;
}

// The page's extension is done with a held answer's file: it may hold the
// page's next answer. Nothing is answered.
bool GtkShellApp::give_back_answer_message(WebKitWebView* wv, WebKitUserMessage* message) {
  if (std::string_view(webkit_user_message_get_name(message)) != kGiveBackAnswerMessage) return false;
  const char *key = nullptr, *id = nullptr;
  if (!key_and_text(message, key, id)) return true;
  if (auto w = keyed_window(wv, key)) w->held->given_back(id);
  return true;
}

void GtkShellApp::serve_ipc(WebKitURISchemeRequest* request, const std::string& command) {
  auto answer_error = [&](int status, const std::string& sentence) {
    std::vector<std::uint8_t> b(sentence.begin(), sentence.end());
    finish_text(request, status, "error", "text/plain; charset=utf-8", std::move(b));
  };
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  auto w = calling_window(request);
  if (!w) return answer_error(403, std::string(kRefusedCall));

  const char* kind = soup_message_headers_get_one(headers, "x-qova-payload");
  bool raw = kind && std::string_view(kind) == "raw";
  // The page takes large answers through its web-process extension.
  const bool hold = soup_message_headers_get_one(headers, kHoldAnswersHeader) != nullptr;
  std::optional<PartedBody> whole;
  if (const char* part = soup_message_headers_get_one(headers, "x-qova-part")) {
    auto taken = take_part(*w, command, raw, part, request, headers);
    if (!taken) {
      return answer_error(400, taken.error().message);
    }
    if (!*taken) return finish_text(request, 200, "part", "text/plain; charset=utf-8", {});
    whole = std::move(*taken);
  }
  std::variant<Json, RawBody> payload;
  if (raw) {
    RawBody rb;
    if (whole) {
      rb.body = std::get<std::vector<std::uint8_t>>(std::move(whole->body));
    } else {
      auto body = read_body<std::vector<std::uint8_t>>(request, headers, command);
      if (!body) return answer_error(400, body.error().message);
      rb.body = std::move(*body);
    }
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, headers);
    const char *name, *value;
    while (soup_message_headers_iter_next(&it, &name, &value)) {
      if (std::ranges::any_of(kBridgeHeaders, [&](std::string_view b) { return qova::base::iequals_ascii(b, name); }))
        continue;
      rb.headers.emplace_back(name, value);
    }
    payload = std::move(rb);
  } else {
    // The body goes with the reading, before the call runs.
    auto text = whole ? Result<std::string>(std::get<std::string>(std::move(whole->body)))
                      : read_body<std::string>(request, headers, command);
    if (!text) return answer_error(400, text.error().message);
    auto args = parse_args(command, std::move(*text));
    if (!args) {
      return answer_error(400, args.error().message);
    }
    payload = std::move(*args);
  }

  g_object_ref(request);
  auto alive = loop_alive_;
  auto main_thread = main_thread_;
  const std::uint64_t document = w->document;
  std::shared_ptr<HeldAnswers> held = hold ? w->held : nullptr;
  Responder responder(command, [this, request, alive, main_thread, command, held, document](Answer r) {
    const bool on_main = std::this_thread::get_id() == main_thread;
    const auto start = std::chrono::steady_clock::now();
    // The answer becomes its bytes here, on the thread that produced it; the
    // main thread only hands them to WebKit.
    AnswerBytes bytes = answer_bytes(std::move(r), command);
    if (held) hold_answer(bytes, *held);
    join_parts(bytes);
    auto finish = [this, request, answer = std::move(bytes), document]() mutable {
      auto w = answer.held ? window_of(webkit_uri_scheme_request_get_web_view(request)) : nullptr;
      finish_answer(request, answer, w && w->document == document ? w.get() : nullptr);
      g_object_unref(request);
    };
    if (on_main) {
      finish();
      add_main_thread_answer_time(nanoseconds_since(start));
      return;
    }
    auto timed = [finish = std::move(finish)]() mutable {
      const auto posted = std::chrono::steady_clock::now();
      finish();
      add_main_thread_answer_time(nanoseconds_since(posted));
    };
    if (!post_main(alive, std::move(timed))) {
      // The loop has ended; the page is gone with it.
    }
  });
  router_.route(*this, Invocation{command, std::move(payload), w->label(), std::move(responder)});
}

}  // namespace qova::shell::gtk
