#include "platform/rt/flush_behind.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/fd.h"

namespace qova::rt {
namespace {

// A pipe cannot be flushed (fdatasync says EINVAL), so it shows when the
// flusher tries and that a failed flush is kept.
TEST(FlushBehind, FlushesEachStepAndKeepsTheFirstFailure) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  qova::base::UniqueFd read_end(ends[0]), write_end(ends[1]);
  FlushBehind flusher(write_end.get(), {.step = 1000, .lag = 4000});
  flusher.wrote(999);
  flusher.drain();
  EXPECT_EQ(flusher.error(), 0) << "no flush before a whole step is written";
  flusher.wrote(1000);
  flusher.drain();
  EXPECT_EQ(flusher.error(), EINVAL);
  flusher.wrote(9000);
  flusher.drain();
  EXPECT_EQ(flusher.error(), EINVAL);
}

}  // namespace
}  // namespace qova::rt
