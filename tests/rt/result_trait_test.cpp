/*
 * Pins down at compile time which return types count as a Result, then checks at run time that
 * guarded hands a body's answer through unchanged and turns a throw into the caller's error.
 */
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <type_traits>

#include "platform/base/error.h"
#include "platform/rt/blocking.h"

namespace {

using qova::base::Error;
using qova::base::Result;
using qova::rt::detail::IsResult;

static_assert(IsResult<Result<int>>::value);
static_assert(IsResult<Result<void>>::value);
static_assert(IsResult<Result<std::string>>::value);
// What a body may not answer: a plain expected can be dropped unseen.
static_assert(!IsResult<std::expected<int, Error>>::value);
static_assert(!IsResult<std::expected<void, Error>>::value);
static_assert(!IsResult<int>::value);
static_assert(!IsResult<Error>::value);

TEST(Guarded, AnswersTheBodysResultTypeAndItsAbortedError) {
  auto answer = [] { return Result<int>(7); };
  // Throws an int, so a handler for std::exception alone would let it escape the call.
  auto throws = []() -> Result<int> { throw 1; };
  const Error aborted("ABORTED", "The work stopped.");
  auto kept = qova::rt::guarded(answer, aborted);
  static_assert(std::is_same_v<decltype(kept), Result<int>>);
  EXPECT_EQ(kept, 7);
  EXPECT_EQ(qova::rt::guarded(throws, aborted), std::unexpected(aborted));
}

}  // namespace
