#pragma once
// The system clipboard (GTK's CLIPBOARD selection). Main thread only.
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace qova::shell::plugins::clipboard {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Puts `text` (UTF-8) on the clipboard and hands it to a clipboard
  // manager when one runs, so it outlives the application.
  virtual base::Result<void> write_text(std::string_view text) = 0;
  // The clipboard's text; empty when it holds none.
  virtual base::Result<std::string> read_text() = 0;
};

// Fails on use when GTK has no display.
std::shared_ptr<Clipboard> make_gtk_clipboard();

}  // namespace qova::shell::plugins::clipboard
