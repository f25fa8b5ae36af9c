// Compiled by the checks in checks.cmake with the project's own flags, never
// linked. Each QOVA_DROP_* variant drops one Result and must fail to
// compile; with none defined, every way of consuming one compiles.
#include <functional>
#include <string>

#include "platform/base/error.h"

namespace {

using qova::base::fail;
using qova::base::Result;

Result<void> save() { return {}; }
Result<std::string> load() { return std::string("text"); }
Result<int> refuse() { return fail("The count is unknown."); }

struct Store {
  Result<int> count() const { return 1; }
};

Result<int> count_twice(const Store& store) {
  const int once = QOVA_TRY(store.count());
  QOVA_TRY(save());
  return once * 2;
}

}  // namespace

int main() {
  [[maybe_unused]] const Store store;
  [[maybe_unused]] const std::function<Result<void>()> later = save;
#if defined(QOVA_DROP_VOID)
  save();
#elif defined(QOVA_DROP_VALUE)
  load();
#elif defined(QOVA_DROP_ERROR)
  refuse();
#elif defined(QOVA_DROP_MEMBER)
  store.count();
#elif defined(QOVA_DROP_CALLABLE)
  later();
#elif defined(QOVA_DROP_IN_LAMBDA)
  [] { save(); }();
#else
  (void)refuse();  // the one spelling for "this failure does not matter here"
  auto text = load();
  if (!save() || !later() || !text) return 1;
  return count_twice(store) == 2 ? 0 : 1;
#endif
  return 0;
}
