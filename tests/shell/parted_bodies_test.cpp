// Call bodies that come in parts: put together whole, grown as the parts
// arrive, and bounded while open.
#include "platform/shell/gtk/parted_bodies.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace qova::shell::gtk {
namespace {

// A part's request body handed out in pieces of at most `chunk` bytes.
PartedBodies::Read reader(std::string data, std::size_t chunk = 64 * 1024) {
  return [data = std::move(data), at = std::size_t{0}, chunk](char* into, std::size_t room) mutable {
    const std::size_t n = std::min({room, chunk, data.size() - at});
    std::memcpy(into, data.data() + at, n);
    at += n;
    return n;
  };
}

TEST(PartedBodies, PartsMakeTheWholeBodyAndOnlyTheLastGivesIt) {
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw" : "json");
    PartedBodies open;
    const std::string a(3 << 20, 'a'), b(3 << 20, 'b'), c = "tail";
    const std::uint64_t total = a.size() + b.size() + c.size();
    auto first = open.take("cmd", raw, "7/0/3", total, reader(a));
    ASSERT_TRUE(first && !*first);
    auto second = open.take("cmd", raw, "7/1/3", total, reader(b));
    ASSERT_TRUE(second && !*second);
    auto last = open.take("cmd", raw, "7/2/3", total, reader(c));
    ASSERT_TRUE(last && *last) << (last ? "" : last.error().message);
    const std::string whole = a + b + c;
    if (raw) {
      const auto& bytes = std::get<std::vector<std::uint8_t>>((*last)->body);
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), whole);
    } else {
      EXPECT_EQ(std::get<std::string>((*last)->body), whole);
    }
    EXPECT_EQ(open.held_bytes(), 0u);
  }
}

// The first part of a body announced at 1 GiB writes only about that
// part's worth, not the whole size.
TEST(PartedBodies, ABufferGrowsAsThePartsArrive) {
  PartedBodies open;
  const std::uint64_t gib = PartedBodies::kMostBody;
  ASSERT_TRUE(open.take("cmd", true, "1/0/128", gib, reader(std::string(8 << 20, 'x'))));
  EXPECT_LE(open.held_bytes(), std::size_t{10} << 20);
  ASSERT_TRUE(open.take("cmd", true, "1/1/128", gib, reader(std::string(8 << 20, 'y'))));
  EXPECT_LE(open.held_bytes(), std::size_t{18} << 20);
  EXPECT_GE(open.held_bytes(), std::size_t{16} << 20);
}

TEST(PartedBodies, OpenBodiesAreBoundedInNumberAndAnnouncedTotal) {
  const std::string too_many = "The page is sending too many large call bodies at once.";
  PartedBodies open;
  const std::uint64_t gib = PartedBodies::kMostBody;
  // Two bodies of 1 GiB fill the total; a third of any size waits.
  ASSERT_TRUE(open.take("cmd", true, "1/0/2", gib, reader("x")));
  ASSERT_TRUE(open.take("cmd", true, "2/0/2", gib, reader("x")));
  auto third = open.take("cmd", true, "3/0/2", 16 << 20, reader("x"));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message, too_many);
  open.clear();
  // Four small ones at once, not a fifth.
  for (const char* id : {"a", "b", "c", "d"})
    ASSERT_TRUE(open.take("cmd", false, std::string(id) + "/0/2", 2, reader("{")));
  auto fifth = open.take("cmd", false, "e/0/2", 2, reader("{"));
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().message, too_many);
  // Above 1 GiB is refused whatever is open.
  PartedBodies other;
  auto big = other.take("cmd", true, "9/0/2", gib + 1, reader("x"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "The body of command cmd is too large (more than 1 GiB).");
}

TEST(PartedBodies, PartsThatDoNotFitEndTheUpload) {
  const std::string wrong = "The body of command cmd came in parts that do not fit together.";
  struct Case {
    const char* name;
    const char* second_part;
    std::uint64_t second_total;
    std::string second_data;
  };
  const Case cases[] = {
      {"skipped index", "1/2/3", 9, "bbb"},
      {"other count", "1/1/4", 9, "bbb"},
      {"other total", "1/1/3", 10, "bbb"},
      {"empty part", "1/1/3", 9, ""},
      {"more than announced", "1/1/3", 9, "bbbbbbbbb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PartedBodies open;
    ASSERT_TRUE(open.take("cmd", false, "1/0/3", 9, reader("aaa")));
    auto r = open.take("cmd", false, c.second_part, c.second_total, reader(c.second_data));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, wrong);
    EXPECT_EQ(open.held_bytes(), 0u) << "the upload is dropped";
  }
  PartedBodies open;
  ASSERT_TRUE(open.take("cmd", false, "1/0/2", 9, reader("aaa")));
  auto short_last = open.take("cmd", false, "1/1/2", 9, reader("bbb"));
  ASSERT_FALSE(short_last);
  EXPECT_EQ(short_last.error().message, wrong);
  for (const char* bad : {"1/0", "/0/2", "1/0/1", "1/2/2", "x/y/z"}) {
    auto r = open.take("cmd", false, bad, 9, reader("aaa"));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, wrong) << bad;
  }
}

}  // namespace
}  // namespace qova::shell::gtk
