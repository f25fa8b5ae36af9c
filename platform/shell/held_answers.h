#pragma once
// Large answers that reach a page through its web-process extension rather
// than as the body of a scheme answer: WebKit moves a scheme answer to the
// web process in small pieces on the UI main loop, which costs more than
// parsing it. The answer's JSON text is written to a memory file, held
// here under an id that cannot be guessed, and lent (once) to the
// extension of the page that called, which reads it in place and gives it
// back when it is done. A file given back is written again for the page's
// next large answer: filling a fresh memory file costs several times what
// copying into one already filled does.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fd.h"
#include "platform/base/json_text.h"

namespace qova::shell {

// Answers of at least this many bytes are held when the page can take
// them: from about here the scheme's pieces cost more than the extra round
// trip (below it the two ways cost the same).
inline constexpr std::size_t kHeldAnswerBytes = 64 * 1024;

// A memory file that holds one answer's JSON text and a NUL after it
// (held_answer_text in gtk/web_extension/events_protocol.h reads it). It is
// sealed against every change but the application's own mapping: the
// reader can neither write it nor shrink it, and nothing can grow it.
class HeldFile {
 public:
  // A new file holding `text`, with room for a somewhat larger answer.
  static base::Result<std::shared_ptr<HeldFile>> make(const base::JsonText& text);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  // Writes `text` and its NUL over what the file held (nothing to write
  // when it holds the same parts of the same owner already); false when it
  // does not fit or the file cannot be written again.
  bool fill(const base::JsonText& text);
  // Whether the file holds `text` for certain (JsonText::same_parts).
  bool holds(const base::JsonText& text) const { return written_.same_parts(text); }
  int fd() const { return fd_.get(); }
  // The text last written.
  std::string_view text() const { return {map_, length_}; }
  std::size_t capacity() const { return capacity_; }
  // False where the kernel could not keep the application's mapping
  // writable under the seals: such a file holds its first answer only.
  bool reusable() const { return reusable_; }

 private:
  HeldFile() = default;
  // Keeps `text` as what the file holds when its owner keeps its parts; a
  // borrowed text is not kept, as its parts go with the caller.
  void remember(const base::JsonText& text);
  base::UniqueFd fd_;
  char* map_ = nullptr;
  bool reusable_ = true;
  std::size_t capacity_ = 0;
  std::size_t length_ = 0;
  // The text last written, when an owner keeps its parts (remember).
  base::JsonText written_;
};

// The held answers of one page, and the files it gave back. They go with
// the page: cleared when it loads another document, and with the window.
// write() may be called on any thread; the rest on the main thread.
//
// An answer held is never let go before its page took it and gave it back
// (or the page went). What the page has not yet given back is bounded by
// count and by the bytes of its files: an answer beyond that is not held,
// and goes to the page as the scheme's body instead.
class HeldAnswers {
 public:
  // Answers written, held or lent at once.
  static constexpr std::size_t kMost = 16;
  // The bytes of their files together; a single answer is held whatever
  // its size when the page holds no other.
  static constexpr std::size_t kMostBytes = std::size_t{64} << 20;
  // Files given back and kept for the next answers.
  static constexpr std::size_t kSpares = 2;

  // A file holding `text`: a spare large enough, or a new file. It counts
  // against the page's budget until it is held and given back, or let go.
  // Fails when the budget is spent or the file cannot be written; the
  // answer is then the scheme's body.
  base::Result<std::shared_ptr<HeldFile>> write(const base::JsonText& text);
  // Holds `file` and gives its id.
  std::string hold(std::shared_ptr<HeldFile> file);
  // A descriptor of the file of `id`, lent to the page until it gives it
  // back; an empty one for an id not held (or already lent).
  base::UniqueFd lend(std::string_view id);
  // The page is done with the file lent as `id`: it becomes a spare.
  void given_back(std::string_view id);
  void clear();
  // Answers held or lent.
  std::size_t size() const;
  std::size_t spares() const;

 private:
  struct Entry {
    std::string id;
    std::shared_ptr<HeldFile> file;
    bool lent = false;
  };
  // Whether an answer whose file takes `bytes` fits in the budget beside
  // what is held, lent, written and being written. Under mu_.
  bool fits(std::size_t bytes);
  mutable std::mutex mu_;
  std::deque<Entry> held_;
  std::vector<std::shared_ptr<HeldFile>> spares_;
  // Files written and not yet held: the answer is on its way to the main
  // thread, or went another way when the file is gone.
  std::vector<std::weak_ptr<HeldFile>> written_;
  // Files being written: their count and the bytes they were let have.
  std::size_t writing_ = 0;
  std::size_t writing_bytes_ = 0;
};

}  // namespace qova::shell
