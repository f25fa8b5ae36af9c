#pragma once
// Native dialogs: message boxes and file, save and folder pickers.
//
// Each kind sits behind its own small interface so that a module asks only
// for what it uses (a folder grant takes a FolderPicker, an export a
// SavePicker). The GTK implementation uses GtkFileChooserNative (the
// desktop portal where there is one) and GtkMessageDialog; tests use
// ScriptedDialogs (dialogs_scripted.h).
//
// Contract of every interface call: made on the main thread; `done` runs
// exactly once, on the main thread, possibly before the call returns. A
// cancelled picker answers with no path (std::nullopt, or an empty list).
// From another thread use the *_blocking helpers, which post the call to
// the main thread and wait.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/rt/cancel.h"
#include "platform/shell/app.h"

namespace qova::shell::plugins::dialogs {

template <class T>
using Done = std::function<void(base::Result<T>)>;
using Path = std::filesystem::path;

struct FileFilter {
  std::string name;                     // "Audio"
  std::vector<std::string> extensions;  // "wav", "mp3" (without the dot)
};

struct FolderOptions {
  std::string title;
  std::optional<Path> start_in;  // the folder shown first
  std::string parent_label;      // the window the dialog belongs to; empty: none
};

struct SaveOptions {
  std::string title;
  std::optional<Path> start_in;
  std::string file_name;  // suggested name
  std::vector<FileFilter> filters;
  std::string parent_label;
};

struct OpenOptions {
  std::string title;
  std::optional<Path> start_in;
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool directory = false;  // pick folders instead of files
  std::string parent_label;
};

enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo };

struct MessageOptions {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  MessageButtons buttons = MessageButtons::Ok;
  std::string ok_label;      // empty: the standard label
  std::string cancel_label;  // empty: the standard label
  std::string parent_label;
};

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  virtual void pick_folder(const FolderOptions& options, Done<std::optional<Path>> done) = 0;
};

class SavePicker {
 public:
  virtual ~SavePicker() = default;
  virtual void pick_save_path(const SaveOptions& options, Done<std::optional<Path>> done) = 0;
};

class OpenPicker {
 public:
  virtual ~OpenPicker() = default;
  virtual void pick_open_paths(const OpenOptions& options, Done<std::vector<Path>> done) = 0;
};

class MessageDialog {
 public:
  virtual ~MessageDialog() = default;
  // true: OK or Yes; false: Cancel, No or closed.
  virtual void show_message(const MessageOptions& options, Done<bool> done) = 0;
};

class Dialogs : public FolderPicker, public SavePicker, public OpenPicker, public MessageDialog {};

// GTK dialogs; `app` gives the parent windows by label (may be null).
std::shared_ptr<Dialogs> make_gtk_dialogs(App* app);

// Posts `start` to the main thread and waits for its answer. Fails with a
// sentence when the post fails or `cancel` fires first (the dialog then
// stays until the user closes it; its answer is dropped).
template <class T>
base::Result<T> wait_on_main(App& app, std::function<void(Done<T>)> start,
                             const rt::CancelToken& cancel = rt::CancelToken::never());

base::Result<std::optional<Path>> pick_folder_blocking(App& app, FolderPicker& picker, FolderOptions options,
                                                       const rt::CancelToken& cancel = rt::CancelToken::never());
base::Result<std::optional<Path>> pick_save_path_blocking(App& app, SavePicker& picker, SaveOptions options,
                                                          const rt::CancelToken& cancel = rt::CancelToken::never());

}  // namespace qova::shell::plugins::dialogs

#include "platform/shell/plugins/dialogs_wait.inl"
