/*
 * Checks how errors are built, carried and put into words. An Error holds a sentence and an
 * optional code, fail() wraps one for return, and a Result carries either a value or that Error up
 * through QOVA_TRY. Small functions that return early on failure exercise that path, and the other
 * tests cover assignment, comparison and the text for errno values.
 */
#include "platform/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using qova::base::errno_text;
using qova::base::Error;
using qova::base::fail;
using qova::base::os_error_text;
using qova::base::Result;

constexpr std::string_view kCode = "NOT_FOUND";
constexpr std::string_view kSentence = "The item was not found.";

// One argument is the sentence and leaves the code empty, while with two the code comes first.
// Swapping them would still compile, as both are text.
TEST(Error, TakesLiteralsConstantsAndStringsAsTheyAre) {
  const std::string sentence(kSentence);
  struct Case {
    const char* name;
    Error error;
    std::string_view code;
  };
  const Case cases[] = {
      {"literal", Error("The item was not found."), ""},
      {"constant", Error(kSentence), ""},
      {"string", Error(sentence), ""},
      {"temporary string", Error(std::string(kSentence)), ""},
      {"constant code, string sentence", Error(kCode, sentence), kCode},
      {"literal code, constant sentence", Error("NOT_FOUND", kSentence), kCode},
      {"braced", {kCode, kSentence}, kCode},
      {"fail, constant", fail(kSentence).error(), ""},
      {"fail, code and sentence", fail(kCode, "The item was not found.").error(), kCode},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message, kSentence) << c.name;
    EXPECT_EQ(c.error.code, c.code) << c.name;
  }
}

TEST(Error, MovesAStringSentenceInsteadOfCopyingIt) {
  // At 200 characters the text lies on the heap and not inside the string object, so a move hands
  // over the same buffer. A short string could be stored inline, and its address would change even
  // when moved.
  std::string sentence(200, 'x');
  const char* buffer = sentence.data();
  auto failed = fail(kCode, std::move(sentence));
  EXPECT_EQ(failed.error().message.data(), buffer);
}

// A Result is a std::expected of an Error in everything but its name: it is
// built, assigned, compared and propagated as one.
Result<int> parse_count(std::string_view text) {
  if (text.empty()) return fail(kCode, kSentence);
  return static_cast<int>(text.size());
}

Result<int> twice(std::string_view text) {
  // On failure QOVA_TRY returns the Error from twice() at once, so the multiplication is never
  // reached for empty text. For "abc" the count is 3 and the result 6.
  auto count = QOVA_TRY(parse_count(text));
  static_assert(std::is_same_v<decltype(count), int>, "QOVA_TRY gives the value, not a Result");
  return count * 2;
}

Result<void> check(std::string_view text) {
  // The failed Result<int> becomes a Result<void> here: only the Error passes on, so the value
  // types need not match.
  QOVA_TRY(parse_count(text));
  return {};
}

TEST(Result, BuildsAndPropagatesAsAnExpected) {
  EXPECT_EQ(twice("abc"), 6);
  const auto failed = twice("");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, kSentence);
  EXPECT_TRUE(failed.error().has_code(kCode));
  EXPECT_TRUE(check("a"));
  EXPECT_EQ(check("").error().code, kCode);

  // A plain expected of an Error becomes a Result and back.
  const std::expected<int, Error> plain = parse_count("xy");
  // The conversion works in both directions, so code written for std::expected can take and give
  // Results.
  const Result<int> again = plain;
  EXPECT_EQ(again, 2);
}

TEST(Result, AssignsValuesAndFailures) {
  Result<std::string> text = std::string("first");
  // Assigning may change which side is held: a value gives way to an Error here and comes back two
  // steps later.
  text = fail("The text is gone.");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "The text is gone.");
  text = std::string("second");
  EXPECT_EQ(text, std::string("second"));
  text = Result<std::string>(fail(kCode, kSentence));
  EXPECT_EQ(text.error().code, kCode);

  Result<void> done = fail(kSentence);
  EXPECT_FALSE(done);
  done = Result<void>();
  EXPECT_TRUE(done);
}

// A value and a failure are never equal. Two failures are equal when code and sentence both match,
// so the same sentence without its code differs.
TEST(Result, ComparesWithAValueAnUnexpectedAndAnother) {
  const Result<int> one = 1;
  const Result<int> refused = fail(kCode, kSentence);
  EXPECT_TRUE(one == 1);
  EXPECT_TRUE(1 == one);
  EXPECT_FALSE(one == 2);
  EXPECT_FALSE(refused == 1);
  EXPECT_TRUE(one == Result<int>(1));
  EXPECT_FALSE(one == refused);
  EXPECT_TRUE(refused == fail(kCode, kSentence));
  EXPECT_FALSE(refused == fail(kSentence));
  EXPECT_FALSE(one == fail(kCode, kSentence));
  EXPECT_TRUE(Result<void>() == Result<void>());
  EXPECT_TRUE(Result<void>(fail(kSentence)) == fail(kSentence));
  EXPECT_FALSE(Result<void>() == fail(kSentence));
}

// errno_text stands in for std::strerror everywhere: the same text for every
// errno value and for numbers that are none. strerror's text is copied
// first: its buffer for an unknown number is the next call's to reuse.
TEST(ErrnoText, SaysWhatStrerrorSays) {
  // The loop adds the range 0 to 140. The two values here are not errno numbers and take the
  // "unknown error" path.
  std::vector<int> numbers = {-1, 4321};
  for (int e = 0; e <= 140; ++e) numbers.push_back(e);
  for (int e : numbers) {
    const std::string expected = std::strerror(e);
    EXPECT_EQ(errno_text(e), expected) << e;
  }
}

// The numbers in the texts are those of Linux on common architectures.
TEST(ErrnoText, OsErrorTextAddsTheNumber) {
  const struct {
    int error;
    std::string_view text;
  } cases[] = {
      {ENOENT, "No such file or directory (os error 2)"},
      {EAGAIN, "Resource temporarily unavailable (os error 11)"},
      {ELOOP, "Too many levels of symbolic links (os error 40)"},
      {EFBIG, "File too large (os error 27)"},
      {4321, "Unknown error 4321 (os error 4321)"},
  };
  for (const auto& c : cases) EXPECT_EQ(os_error_text(c.error), c.text) << c.error;
}

}  // namespace
