/*
 * Holds one process-wide writer behind a mutex and calls it on the logging thread.
 */
#include "platform/base/log.h"

#include <memory>
#include <mutex>

namespace qova::log {
namespace {
std::mutex g_mutex;
std::shared_ptr<const Writer> g_writer;
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

void set_writer(Writer writer) {
  // An empty function becomes a null pointer, which write() takes as no writer.
  auto next = writer ? std::make_shared<const Writer>(std::move(writer)) : nullptr;
  std::lock_guard lock(g_mutex);
  g_writer = std::move(next);
}

void write(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<const Writer> writer;
  {
    // Only the pointer is copied under the lock; the copy keeps the writer alive through a call
    // that may itself use these functions.
    std::lock_guard lock(g_mutex);
    writer = g_writer;
  }
  if (writer) (*writer)(Record{level, target, message});
}

}  // namespace qova::log
