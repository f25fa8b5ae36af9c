#pragma once
// A scripted stand-in for the dialogs, for tests: each kind answers from
// its own queue of scripted answers, in order, and records the options it
// was called with. A call with no scripted answer fails with
// "No answer was scripted for the <kind>." Answers are given at once, on
// the calling thread. Thread-safe.
#include <deque>
#include <mutex>

#include "platform/shell/plugins/dialogs.h"

namespace qova::shell::plugins::dialogs {

class ScriptedDialogs final : public Dialogs {
 public:
  void answer_folder(base::Result<std::optional<Path>> answer);
  void answer_save(base::Result<std::optional<Path>> answer);
  void answer_open(base::Result<std::vector<Path>> answer);
  void answer_message(base::Result<bool> answer);

  std::vector<FolderOptions> folder_requests() const;
  std::vector<SaveOptions> save_requests() const;
  std::vector<OpenOptions> open_requests() const;
  std::vector<MessageOptions> message_requests() const;

  void pick_folder(const FolderOptions& options, Done<std::optional<Path>> done) override;
  void pick_save_path(const SaveOptions& options, Done<std::optional<Path>> done) override;
  void pick_open_paths(const OpenOptions& options, Done<std::vector<Path>> done) override;
  void show_message(const MessageOptions& options, Done<bool> done) override;

 private:
  mutable std::mutex mu_;
  std::deque<base::Result<std::optional<Path>>> folder_answers_, save_answers_;
  std::deque<base::Result<std::vector<Path>>> open_answers_;
  std::deque<base::Result<bool>> message_answers_;
  std::vector<FolderOptions> folder_requests_;
  std::vector<SaveOptions> save_requests_;
  std::vector<OpenOptions> open_requests_;
  std::vector<MessageOptions> message_requests_;
};

}  // namespace qova::shell::plugins::dialogs
