// Large answers held for a page's web-process extension: the file the
// extension maps, what it refuses to read, the ids a page takes them by,
// and the files it gives back for the next answers.
#include "platform/shell/held_answers.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shell/gtk/web_extension/events_protocol.h"

namespace qova::shell {
namespace {

using qova::base::JsonText;
using qova::base::UniqueFd;
using qova::shell::gtk::held_answer_text;
using qova::shell::gtk::HeldMapping;
using qova::shell::gtk::map_held_file;
using qova::shell::gtk::maps_file;
using qova::shell::gtk::unmap_held_file;

// What the extension reads from `fd` for an answer of `length` bytes.
std::string read_as_the_page(int fd, std::size_t length) {
  const HeldMapping m = map_held_file(fd);
  const char* text = held_answer_text(m, length);
  std::string out = text ? std::string(text, length) : "<refused>";
  unmap_held_file(m);
  return out;
}

std::string large(char fill, std::size_t n = 300 * 1024) {
  std::string text(n, fill);
  text.front() = '[';
  text.back() = ']';
  return text;
}

std::shared_ptr<HeldFile> made(std::string_view text) {
  auto f = HeldFile::make(JsonText::borrowed(text));
  EXPECT_TRUE(f) << f.error().message;
  return f ? *f : nullptr;
}

TEST(HeldAnswers, TheFileHoldsTheTextAndThePageCannotChangeIt) {
  const std::string text = large('x');
  auto f = made(text);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text(), text);
  EXPECT_EQ(read_as_the_page(f->fd(), text.size()), text);
  // Another process's descriptor of it can neither write, shrink, grow nor
  // map it writable: the application's mapping never faults under it.
  UniqueFd lent(::fcntl(f->fd(), F_DUPFD_CLOEXEC, 0));
  struct stat st;
  ASSERT_EQ(::fstat(lent.get(), &st), 0);
  EXPECT_EQ(::ftruncate(lent.get(), 10), -1);
  EXPECT_EQ(::ftruncate(lent.get(), st.st_size + 4096), -1);
  EXPECT_EQ(::pwrite(lent.get(), "y", 1, 0), -1);
  EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, lent.get(), 0), MAP_FAILED);
  EXPECT_EQ(::fcntl(lent.get(), F_ADD_SEALS, F_SEAL_WRITE), -1);
  EXPECT_EQ(read_as_the_page(lent.get(), text.size()), text);
  // The application writes the next answer through its own mapping, and a
  // mapping the page kept reads it.
  const HeldMapping kept = map_held_file(lent.get());
  ASSERT_TRUE(f->reusable());
  ASSERT_TRUE(f->fill(JsonText::borrowed("[1]")));
  EXPECT_EQ(read_as_the_page(lent.get(), 3), "[1]");
  ASSERT_NE(held_answer_text(kept, 3), nullptr);
  EXPECT_EQ(std::string(held_answer_text(kept, 3), 3), "[1]");
  EXPECT_TRUE(maps_file(kept, f->fd()));
  EXPECT_FALSE(maps_file(kept, made("[]")->fd()));
  unmap_held_file(kept);
  EXPECT_FALSE(f->fill(JsonText(std::string(f->capacity(), 'z'))));
  EXPECT_EQ(f->text(), "[1]");
  auto empty = made("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(read_as_the_page(empty->fd(), 0), "");
}

TEST(HeldAnswers, AFileTooShortOrWithoutTheEndOfTheTextIsRefused) {
  auto f = made("[1,2,3]");
  ASSERT_TRUE(f);
  EXPECT_EQ(read_as_the_page(f->fd(), 7), "[1,2,3]");
  // Announced as long as the file or longer, or not ending with a NUL.
  EXPECT_EQ(read_as_the_page(f->fd(), f->capacity()), "<refused>");
  EXPECT_EQ(read_as_the_page(f->fd(), f->capacity() + 4096), "<refused>");
  EXPECT_EQ(read_as_the_page(f->fd(), 6), "<refused>");
  UniqueFd plain(::memfd_create("plain", MFD_CLOEXEC));
  ASSERT_TRUE(plain);
  ASSERT_EQ(::write(plain.get(), "[1,2,3]x", 8), 8);
  EXPECT_EQ(read_as_the_page(plain.get(), 7), "<refused>");
  EXPECT_EQ(map_held_file(-1).data, nullptr);
  EXPECT_EQ(held_answer_text(HeldMapping{}, 0), nullptr);
}

TEST(HeldAnswers, AnIdIsLentOnceAndClearedWithThePage) {
  HeldAnswers held;
  auto a = held.hold(made("1"));
  auto b = held.hold(made("2"));
  EXPECT_NE(a, b);
  EXPECT_GE(a.size(), 32u);
  EXPECT_FALSE(held.lend("nope"));
  EXPECT_FALSE(held.lend(""));
  UniqueFd fa = held.lend(a);
  ASSERT_TRUE(fa);
  EXPECT_EQ(read_as_the_page(fa.get(), 1), "1");
  EXPECT_FALSE(held.lend(a));
  // Giving back an id never lent, or twice, changes nothing.
  held.given_back(b);
  EXPECT_EQ(held.size(), 2u);
  held.given_back(a);
  held.given_back(a);
  EXPECT_EQ(held.size(), 1u);
  EXPECT_EQ(held.spares(), 1u);
  // A new document: what the old one did not take is gone, spares too.
  held.clear();
  EXPECT_FALSE(held.lend(b));
  EXPECT_EQ(held.spares(), 0u);
}

// Writes `text` for the page and holds it, as the scheme does; the id, or
// empty when the page's budget is spent.
std::string held_for_page(HeldAnswers& held, const std::string& text) {
  auto f = held.write(JsonText::borrowed(text));
  return f ? held.hold(*f) : std::string();
}

TEST(HeldAnswers, NoAnswerGoesBeforeThePageTookItAndTheBudgetRefusesMore) {
  HeldAnswers held;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < HeldAnswers::kMost; ++i) {
    ids.push_back(held_for_page(held, large(static_cast<char>('a' + i))));
    ASSERT_FALSE(ids.back().empty()) << i;
  }
  // Spent by count: refused (the answer then goes another way), and every
  // answer held still reads whole.
  EXPECT_FALSE(held.write(JsonText(large('z'))));
  EXPECT_EQ(held.size(), HeldAnswers::kMost);
  UniqueFd first = held.lend(ids[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(read_as_the_page(first.get(), 300 * 1024), large('a'));
  // Lent and not given back still counts; given back, it frees a place.
  EXPECT_FALSE(held.write(JsonText(large('z'))));
  held.given_back(ids[0]);
  const std::string again = held_for_page(held, large('z'));
  ASSERT_FALSE(again.empty());
  for (std::size_t i = 1; i < ids.size(); ++i)
    EXPECT_EQ(read_as_the_page(held.lend(ids[i]).get(), 300 * 1024), large(static_cast<char>('a' + i))) << i;
  EXPECT_EQ(read_as_the_page(held.lend(again).get(), 300 * 1024), large('z'));

  // Written and not yet held counts too, until its file is let go.
  held.clear();
  std::vector<std::shared_ptr<HeldFile>> writing;
  for (std::size_t i = 0; i < HeldAnswers::kMost; ++i) writing.push_back(*held.write(JsonText(large('w'))));
  EXPECT_FALSE(held.write(JsonText(large('w'))));
  writing.pop_back();
  EXPECT_TRUE(held.write(JsonText(large('w'))));
}

TEST(HeldAnswers, TheBudgetCountsBytesAndHoldsOneAnswerOfAnySize) {
  HeldAnswers held;
  const std::string big = large('b', HeldAnswers::kMostBytes / 8 * 5);
  const std::string id = held_for_page(held, big);
  ASSERT_FALSE(id.empty());
  // Another as large would pass the bytes; a small one fits beside it.
  EXPECT_FALSE(held.write(JsonText::borrowed(big)));
  const std::string small = held_for_page(held, large('s'));
  EXPECT_FALSE(small.empty());
  // Given back, the large file is a spare and holds the next large answer.
  held.lend(id);
  held.given_back(id);
  const std::string next = held_for_page(held, large('n', big.size() - 4096));
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(read_as_the_page(held.lend(next).get(), big.size() - 4096), large('n', big.size() - 4096));
  EXPECT_EQ(read_as_the_page(held.lend(small).get(), 300 * 1024), large('s'));
  // Alone, an answer beyond the bytes of the budget is held all the same.
  held.clear();
  const std::string huge = large('h', HeldAnswers::kMostBytes + 4096);
  const std::string huge_id = held_for_page(held, huge);
  ASSERT_FALSE(huge_id.empty());
  EXPECT_EQ(read_as_the_page(held.lend(huge_id).get(), huge.size()), huge);
}

// Lends `text` held in a file of `held` and gives it back, as a page does;
// gives the file's inode.
ino_t round_trip(HeldAnswers& held, const std::string& text) {
  auto f = held.write(JsonText::borrowed(text));
  EXPECT_TRUE(f) << f.error().message;
  if (!f) return 0;
  const std::string id = held.hold(*f);
  UniqueFd lent = held.lend(id);
  EXPECT_EQ(read_as_the_page(lent.get(), text.size()), text);
  struct stat st {};
  ::fstat(lent.get(), &st);
  held.given_back(id);
  return st.st_ino;
}

TEST(HeldAnswers, AFileGivenBackHoldsTheNextAnswerThatFits) {
  HeldAnswers held;
  const ino_t first = round_trip(held, large('a'));
  // Smaller, and a little larger: the same file.
  EXPECT_EQ(round_trip(held, large('b', 100 * 1024)), first);
  EXPECT_EQ(round_trip(held, large('c', 320 * 1024)), first);
  // Far larger: a new file, and both are kept.
  const ino_t big = round_trip(held, large('d', 2 << 20));
  EXPECT_NE(big, first);
  EXPECT_EQ(held.spares(), 2u);
  // The smallest that fits is written.
  EXPECT_EQ(round_trip(held, large('e')), first);
  EXPECT_EQ(round_trip(held, large('f', 1 << 20)), big);
  // A third size: the smallest spare goes for it.
  const ino_t bigger = round_trip(held, large('g', 4 << 20));
  EXPECT_EQ(held.spares(), HeldAnswers::kSpares);
  EXPECT_EQ(round_trip(held, large('h', 3 << 20)), bigger);
  EXPECT_EQ(round_trip(held, large('i', 1 << 20)), big);
  // Not given back: the next answer gets a file of its own.
  auto kept = held.write(JsonText(large('j')));
  ASSERT_TRUE(kept);
  const std::string id = held.hold(*kept);
  auto other = held.write(JsonText(large('k')));
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->fd(), (*kept)->fd());
  EXPECT_EQ(read_as_the_page(held.lend(id).get(), 300 * 1024), large('j'));
}

TEST(HeldAnswers, ATextInPartsIsWrittenWholeWhileItsOwnerKeepsThem) {
  auto records = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < 3000; ++i) records->push_back("{\"n\":" + std::to_string(i) + "}");
  std::vector<std::string_view> parts{"["};
  std::string expected = "[";
  for (const auto& r : *records) {
    if (parts.size() > 1) parts.push_back(","), expected += ',';
    parts.push_back(r);
    expected += r;
  }
  parts.push_back("]"), expected += ']';
  JsonText text(std::move(parts), records);
  records.reset();  // the text keeps them
  EXPECT_EQ(text.size(), expected.size());
  EXPECT_EQ(text.joined(), expected);
  HeldAnswers held;
  EXPECT_NE(round_trip(held, std::string(300 * 1024, ' ')), 0u);
  auto f = held.write(text);  // into the spare
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->text(), expected);
  auto fresh = HeldFile::make(text);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(read_as_the_page((*fresh)->fd(), expected.size()), expected);
  // The same parts of the same owner again: the file that holds them is
  // taken, though a smaller spare would fit.
  for (auto file : {*f, made(std::string(100 * 1024, ' '))}) {
    const std::string id = held.hold(file);
    held.lend(id);
    held.given_back(id);
  }
  ASSERT_EQ(held.spares(), 2u);
  EXPECT_TRUE((*f)->holds(text));
  auto again = held.write(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *f);
  EXPECT_EQ((*again)->text(), expected);
  // Text that only reads the same is written.
  const JsonText copy{std::string(expected)};
  EXPECT_FALSE((*f)->holds(copy));
  EXPECT_FALSE((*f)->holds(JsonText::borrowed(expected)));
}

TEST(HeldAnswers, AnswersWrittenOnManyThreadsKeepTheirOwnText) {
  HeldAnswers held;
  for (int i = 0; i < 4; ++i) round_trip(held, large('s', (300 + 10 * i) * 1024));
  std::vector<std::shared_ptr<HeldFile>> files(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto f = held.write(JsonText(large(static_cast<char>('a' + i))));
      if (f) files[i] = *f;
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(files[i]);
    EXPECT_EQ(files[i]->text(), large(static_cast<char>('a' + i)));
  }
}

}  // namespace
}  // namespace qova::shell
