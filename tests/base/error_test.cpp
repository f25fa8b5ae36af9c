#include "platform/base/error.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using qova::base::Error;
using qova::base::fail;

constexpr std::string_view kCode = "NOT_FOUND";
constexpr std::string_view kSentence = "The item was not found.";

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
  std::string sentence(200, 'x');
  const char* buffer = sentence.data();
  auto failed = fail(kCode, std::move(sentence));
  EXPECT_EQ(failed.error().message.data(), buffer);
}

}  // namespace
