#pragma once
// What the meeting capture suites share: a temporary folder per test.
#include "support/temp_dir.h"

namespace qova_test {

using qova::testing::TempDir;

}  // namespace qova_test
