#pragma once
// What the application and its web-process extension (events_extension.cpp)
// say to each other about a page's event stream. The page's bridge calls
// the extension's open function with the per-launch key and the names it
// listens to (a JSON array of strings); the extension sends the view the
// message kOpenEventsMessage with the parameters (key, names). The
// application answers the same name, with the stream's reading end as the
// one descriptor of the answer's list, or without descriptors and with the
// sentence that refused it as the parameter (s).
//
// The extension watches the descriptor on the web process's main loop and
// hands the page whole lines as they arrive; it ends the streams of a page
// whose document is replaced. Header only: the extension links nothing of
// the application.

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstddef>
#include <string_view>

namespace qova::shell::gtk {

// Whether `uri` is of `origin` (scheme://host): the origin, then the end,
// "/", "?" or "#"; no port, no user info.
inline bool of_origin(std::string_view origin, std::string_view uri) {
  if (!uri.starts_with(origin)) return false;
  return uri.size() == origin.size() || std::string_view("/?#").find(uri[origin.size()]) != std::string_view::npos;
}

inline constexpr const char* kOpenEventsMessage = "qova-events-open";
// The property of the main frame's window that holds the open and close
// functions until the bridge script takes them.
inline constexpr const char* kEventsGlobal = "__qovaEvents";
// A large answer the application holds for the page (answer kind
// kHeldAnswerKind, its id in the header kHeldAnswerIdHeader, its length in
// kHeldAnswerLengthHeader): the bridge calls the extension's answer
// function with the key, the id and the length; the extension sends the
// view kTakeAnswerMessage with (key, id). The application answers the same
// name with the answer's memory file as the one descriptor of the list, or
// without descriptors and with the sentence that refused it as (s). Once
// the extension has read the file and let it go, it sends
// kGiveBackAnswerMessage with (key, id), and the application may write
// the page's next answer into it. A page asks for held answers with the
// request header kHoldAnswersHeader.
inline constexpr const char* kTakeAnswerMessage = "qova-answer-take";
inline constexpr const char* kGiveBackAnswerMessage = "qova-answer-given-back";
inline constexpr const char* kHeldAnswerKind = "held";
inline constexpr const char* kHeldAnswerIdHeader = "x-qova-held";
inline constexpr const char* kHeldAnswerLengthHeader = "x-qova-held-length";
inline constexpr const char* kHoldAnswersHeader = "x-qova-hold";

// A read-only mapping of the whole of a held answer's memory file. The
// application writes the page's next answer into the same file once it is
// given back, so a mapping kept meanwhile reads that answer in turn.
struct HeldMapping {
  const char* data = nullptr;  // null: the file could not be mapped
  std::size_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};
inline HeldMapping map_held_file(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return {};
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return {};
  return {static_cast<const char*>(map), size, st.st_dev, st.st_ino};
}
inline void unmap_held_file(const HeldMapping& m) {
  if (m.data) ::munmap(const_cast<char*>(m.data), m.size);
}
// Whether `fd` is the file `m` maps.
inline bool maps_file(const HeldMapping& m, int fd) {
  struct stat st;
  return m.data && ::fstat(fd, &st) == 0 && st.st_dev == m.dev && st.st_ino == m.ino;
}
// The text of an answer of `length` bytes in `m`: the bytes and a NUL
// after them; null when they do not fit in the file or the NUL is not
// there.
inline const char* held_answer_text(const HeldMapping& m, std::size_t length) {
  if (!m.data || length >= m.size || m.data[length] != '\0') return nullptr;
  return m.data;
}

// The extension's initialization data is the application's origin (s):
// only main frames of that origin get the functions.
// The folder, next to the executable, that holds the extension.
inline constexpr const char* kWebExtensionsFolder = "web-extensions";

}  // namespace qova::shell::gtk
