#pragma once
// The native save dialog, as the export and save commands see it. The
// application adapts the shell's dialog plugin (GtkFileChooserNative in
// save mode, shown on the main thread) to this interface and registers it
// as managed state under this type; tests use a scripted double.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "src/files/paths.h"

namespace qova_desktop_app_lib::files {

struct SaveDismissed {};  // the user dismissed the dialog
struct SaveClosed {};     // the dialog went away without an answer
struct SavePath {         // a local file-system path
  Path path;
};
struct SaveUri {  // an answer that is not a local path (a URI)
  std::string uri;
};
using SaveOutcome = std::variant<SaveDismissed, SaveClosed, SavePath, SaveUri>;

class SavePicker {
 public:
  virtual ~SavePicker() = default;
  // Shows the save dialog with only its default file name set (no title,
  // filters or starting folder) and blocks the calling thread (never the
  // main thread) until it answers.
  virtual SaveOutcome pick_save_path(std::string_view default_name) = 0;
};

// A picker made of one function, for adapting a dialog service:
//   FunctionSavePicker([&](std::string_view name) -> SaveOutcome { ... })
class FunctionSavePicker : public SavePicker {
 public:
  using Pick = std::function<SaveOutcome(std::string_view default_name)>;
  explicit FunctionSavePicker(Pick pick) : pick_(std::move(pick)) {}
  SaveOutcome pick_save_path(std::string_view default_name) override {
    return pick_ ? pick_(default_name) : SaveOutcome(SaveClosed{});
  }

 private:
  Pick pick_;
};

}  // namespace qova_desktop_app_lib::files
