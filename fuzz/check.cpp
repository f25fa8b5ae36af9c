/*
 * Names the broken property on stderr, then aborts, which fuzzers record as a crash.
 */
#include <cstdio>
#include <cstdlib>

#include "fuzz/target.h"

namespace qova::fuzz {

void fail(const char* what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

}  // namespace qova::fuzz
