/*
 * Plays the user's part in dialogs: a test queues answers, runs the code that opens dialogs, then
 * inspects the recorded options. The four dialog methods share one helper, which pairs a call with
 * the oldest queued answer of its kind. One mutex guards all the queues and records.
 */
#include "platform/shell/plugins/dialogs_scripted.h"

namespace qova::shell::plugins::dialogs {
namespace {

// Records the request, takes the next answer and passes it to `done`. `kind` only words the error.
template <class T, class Options>
void answer_from(std::mutex& mu, std::deque<base::Result<T>>& answers, std::vector<Options>& requests,
                 const Options& options, const char* kind, Done<T>& done) {
  // The outer optional separates "nothing scripted" from a scripted failure, which is itself a
  // Result.
  std::optional<base::Result<T>> next;
  {
    // The lock ends with this block, before `done` runs, so a callback may open another dialog or
    // queue answers without deadlocking.
    std::lock_guard g(mu);
    // Recorded first, so a call that finds no answer still shows up in the requests.
    requests.push_back(options);
    if (!answers.empty()) {
      next.emplace(std::move(answers.front()));
      answers.pop_front();
    }
  }
  if (!next) return done(base::fail(std::string("No answer was scripted for the ") + kind + "."));
  done(std::move(*next));
}

}  // namespace

// The argument may also be an error, to script a failing dialog.
void ScriptedDialogs::answer_folder(base::Result<std::optional<Path>> a) {
  std::lock_guard g(mu_);
  folder_answers_.push_back(std::move(a));
}
void ScriptedDialogs::answer_save(base::Result<std::optional<Path>> a) {
  std::lock_guard g(mu_);
  save_answers_.push_back(std::move(a));
}
void ScriptedDialogs::answer_open(base::Result<std::vector<Path>> a) {
  std::lock_guard g(mu_);
  open_answers_.push_back(std::move(a));
}
void ScriptedDialogs::answer_message(base::Result<bool> a) {
  std::lock_guard g(mu_);
  message_answers_.push_back(std::move(a));
}

// Returns a copy made under the lock, so later calls do not change what the test is looking at.
std::vector<FolderOptions> ScriptedDialogs::folder_requests() const {
  std::lock_guard g(mu_);
  return folder_requests_;
}
std::vector<SaveOptions> ScriptedDialogs::save_requests() const {
  std::lock_guard g(mu_);
  return save_requests_;
}
std::vector<OpenOptions> ScriptedDialogs::open_requests() const {
  std::lock_guard g(mu_);
  return open_requests_;
}
std::vector<MessageOptions> ScriptedDialogs::message_requests() const {
  std::lock_guard g(mu_);
  return message_requests_;
}

void ScriptedDialogs::pick_folder(const FolderOptions& o, Done<std::optional<Path>> done) {
  answer_from(mu_, folder_answers_, folder_requests_, o, "folder picker", done);
}
void ScriptedDialogs::pick_save_path(const SaveOptions& o, Done<std::optional<Path>> done) {
  answer_from(mu_, save_answers_, save_requests_, o, "save dialog", done);
}
void ScriptedDialogs::pick_open_paths(const OpenOptions& o, Done<std::vector<Path>> done) {
  answer_from(mu_, open_answers_, open_requests_, o, "file picker", done);
}
void ScriptedDialogs::show_message(const MessageOptions& o, Done<bool> done) {
  answer_from(mu_, message_answers_, message_requests_, o, "message dialog", done);
}

}  // namespace qova::shell::plugins::dialogs
