#pragma once
// The structured-logging facade. Every module logs through these calls with
// a target of the form "qova_desktop_app_lib::<module>"; one global writer
// (the file log, installed at start-up) receives the records. Without a
// writer, records are dropped. Messages are plain text: callers never put
// secrets in them, and the writer redacts them again before writing.
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qova::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Record {
  Level level;
  std::string_view target;   // "qova_desktop_app_lib::auth", or a library's own
  std::string_view message;  // the message field
};

using Writer = std::function<void(const Record&)>;

// Installs (or, with an empty function, removes) the global writer.
// Thread-safe; a record being written while the writer changes goes to
// either the old or the new one.
void set_writer(Writer writer);

void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace qova::log
