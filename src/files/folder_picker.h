#pragma once
// The native dialog for choosing one folder, as the grant commands see it.
// The application adapts the shell's dialog plugin (GtkFileChooserNative,
// shown on the main thread) to this interface and registers it as managed
// state under this type; tests use a scripted double.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "src/files/paths.h"

namespace qova_desktop_app_lib::files {

struct PickCancelled {};  // the user dismissed the dialog
struct PickClosed {};     // the dialog went away without an answer
struct PickedPath {       // a local file-system path
  Path path;
};
struct PickedUri {  // an answer that is not a local path (a URI)
  std::string uri;
};
using PickOutcome = std::variant<PickCancelled, PickClosed, PickedPath, PickedUri>;

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  // Shows the dialog with only its title set and blocks the calling thread
  // (never the main thread) until it answers.
  virtual PickOutcome pick_folder(std::string_view title) = 0;
};

// A picker made of one function, for adapting a dialog service:
//   FunctionFolderPicker([&](std::string_view title) -> PickOutcome { ... })
class FunctionFolderPicker : public FolderPicker {
 public:
  using Pick = std::function<PickOutcome(std::string_view title)>;
  explicit FunctionFolderPicker(Pick pick) : pick_(std::move(pick)) {}
  PickOutcome pick_folder(std::string_view title) override { return pick_ ? pick_(title) : PickClosed{}; }

 private:
  Pick pick_;
};

}  // namespace qova_desktop_app_lib::files
