#pragma once
// A table of a library's functions (see platform/base/shared_library.h)
// checked against the installed library: a misspelt name or a member left
// without its binding would only show when the code that calls it first runs.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace qova::test {

template <class Api, class Get>
void expect_every_function_bound(Get get, const char* library) {
  const Api* table = get();
  ASSERT_NE(table, nullptr) << library << " is missing or lacks a function the table names";
  // The table holds nothing but function pointers.
  static_assert(sizeof(Api) % sizeof(void (*)()) == 0);
  std::array<void (*)(), sizeof(Api) / sizeof(void (*)())> slots;
  std::memcpy(slots.data(), table, sizeof(Api));
  for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_NE(slots[i], nullptr) << "member " << i;
  EXPECT_EQ(get(), table);  // the same table on every call
}

}  // namespace qova::test
