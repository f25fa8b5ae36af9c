#include "platform/shell/held_answers.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/error.h"
#include "platform/base/uuid.h"

namespace qova::shell {
namespace {

constexpr std::size_t kPage = 4096;

// Room for the text, its NUL and an eighth more, in whole pages: a list
// that grew a little since the last answer still fits.
std::size_t capacity_for(std::size_t length) {
  const std::size_t want = length + 1 + length / 8;
  return (want + kPage - 1) / kPage * kPage;
}

}  // namespace

base::Result<std::shared_ptr<HeldFile>> HeldFile::make(const base::JsonText& text) {
  auto failed = [] { return qova::base::fail("The answer could not be held: " + qova::base::errno_text(errno) + "."); };
  std::shared_ptr<HeldFile> f(new HeldFile);
  f->fd_.reset(::memfd_create("qova-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!f->fd_) return failed();
  // Written, not copied into a mapping: a fresh memory file's pages cost
  // far less to fill through write than through faults.
  std::string whole(text.size() + 1, '\0');
  text.copy_to(whole.data());
  if (!qova::base::write_all(f->fd(), whole.data(), whole.size())) return failed();
  f->length_ = text.size();
  f->remember(text);
  f->capacity_ = capacity_for(text.size());
  if (::ftruncate(f->fd(), static_cast<off_t>(f->capacity_)) != 0) return failed();
  // The application's own mapping, made before the seals, is the only way
  // left to write the file: the next answer is copied through it.
  void* map = ::mmap(nullptr, f->capacity_, PROT_READ | PROT_WRITE, MAP_SHARED, f->fd(), 0);
  if (map == MAP_FAILED) return failed();
  f->map_ = static_cast<char*>(map);
  constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  if (::fcntl(f->fd(), F_ADD_SEALS, kSeals | F_SEAL_FUTURE_WRITE) == 0) return f;
  if (errno != EINVAL) return failed();
  // A kernel without future-write seals: the file is sealed whole, read
  // through a read-only mapping, and holds this answer only.
  ::munmap(f->map_, f->capacity_);
  f->map_ = nullptr;
  if (::fcntl(f->fd(), F_ADD_SEALS, kSeals | F_SEAL_WRITE) != 0) return failed();
  map = ::mmap(nullptr, f->capacity_, PROT_READ, MAP_SHARED, f->fd(), 0);
  if (map == MAP_FAILED) return failed();
  f->map_ = static_cast<char*>(map);
  f->reusable_ = false;
  return f;
}

void HeldFile::remember(const base::JsonText& text) { written_ = text.owned() ? text : base::JsonText(); }

HeldFile::~HeldFile() {
  if (map_) ::munmap(map_, capacity_);
}

bool HeldFile::fill(const base::JsonText& text) {
  if (!reusable_ || text.size() >= capacity_) return false;
  if (holds(text)) return true;
  text.copy_to(map_);
  map_[text.size()] = '\0';
  length_ = text.size();
  remember(text);
  return true;
}

bool HeldAnswers::fits(std::size_t bytes) {
  std::erase_if(written_, [](const auto& w) { return w.expired(); });
  std::size_t count = held_.size() + written_.size() + writing_;
  std::size_t total = writing_bytes_;
  for (const auto& e : held_) total += e.file->capacity();
  for (const auto& w : written_)
    if (auto f = w.lock()) total += f->capacity();
  return count < kMost && (count == 0 || total + bytes <= kMostBytes);
}

base::Result<std::shared_ptr<HeldFile>> HeldAnswers::write(const base::JsonText& text) {
  std::shared_ptr<HeldFile> spare;
  std::size_t bytes = capacity_for(text.size());
  {
    std::lock_guard lock(mu_);
    // The spare that holds the text already, or else the smallest it fits
    // in.
    auto best = std::find_if(spares_.begin(), spares_.end(), [&](const auto& f) { return f->holds(text); });
    if (best == spares_.end())
      for (auto it = spares_.begin(); it != spares_.end(); ++it)
        if (text.size() < (*it)->capacity() && (best == spares_.end() || (*it)->capacity() < (*best)->capacity()))
          best = it;
    if (best != spares_.end()) bytes = (*best)->capacity();
    if (!fits(bytes)) return qova::base::fail("The page holds as many large answers as it may.");
    if (best != spares_.end()) {
      spare = std::move(*best);
      spares_.erase(best);
    }
    ++writing_;
    writing_bytes_ += bytes;
  }
  base::Result<std::shared_ptr<HeldFile>> file =
      spare && spare->fill(text) ? base::Result<std::shared_ptr<HeldFile>>(std::move(spare)) : HeldFile::make(text);
  std::lock_guard lock(mu_);
  --writing_;
  writing_bytes_ -= bytes;
  if (file) written_.push_back(*file);
  return file;
}

std::string HeldAnswers::hold(std::shared_ptr<HeldFile> file) {
  std::string id = qova::base::random_hex(16);
  std::lock_guard lock(mu_);
  std::erase_if(written_, [&](const auto& w) { return w.expired() || w.lock() == file; });
  held_.push_back(Entry{id, std::move(file), false});
  return id;
}

qova::base::UniqueFd HeldAnswers::lend(std::string_view id) {
  std::lock_guard lock(mu_);
  for (auto& e : held_) {
    if (e.id != id || e.lent) continue;
    qova::base::UniqueFd fd(::fcntl(e.file->fd(), F_DUPFD_CLOEXEC, 0));
    if (fd) e.lent = true;
    return fd;
  }
  return {};
}

void HeldAnswers::given_back(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(held_.begin(), held_.end(), [&](const Entry& e) { return e.lent && e.id == id; });
  if (it == held_.end()) return;
  std::shared_ptr<HeldFile> file = std::move(it->file);
  held_.erase(it);
  if (!file->reusable()) return;
  if (spares_.size() >= kSpares) {
    // The smallest goes: the larger fits more answers.
    auto smallest = std::min_element(spares_.begin(), spares_.end(),
                                     [](const auto& a, const auto& b) { return a->capacity() < b->capacity(); });
    if ((*smallest)->capacity() >= file->capacity()) return;
    spares_.erase(smallest);
  }
  spares_.push_back(std::move(file));
}

void HeldAnswers::clear() {
  std::lock_guard lock(mu_);
  held_.clear();
  spares_.clear();
  // Answers written for the old document go as the scheme's body.
  written_.clear();
}

std::size_t HeldAnswers::size() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

std::size_t HeldAnswers::spares() const {
  std::lock_guard lock(mu_);
  return spares_.size();
}

}  // namespace qova::shell
