#pragma once
// A library opened at its first use rather than linked: its functions are
// called through a table of pointers that load_library() fills once.
#include <dlfcn.h>

#include <cstdio>

namespace qova::base {

// Fills `slot` with the library's function `name`; false when it has none.
template <class F>
bool bind_symbol(void* lib, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(lib, name));
  return slot != nullptr;
}

// Opens `soname` and fills `table` with `fill(lib, table)` (true when every
// function was found). False, with one line on stderr that starts with
// `who` (say "[net] libcurl"), when the library cannot be opened or lacks
// one of the functions. The library is never closed: what it hands out may
// live until the process ends.
template <class Table, class Fill>
bool load_library(const char* soname, const char* who, Table& table, Fill fill) {
  void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "%s could not be opened: %s\n", who, dlerror());
    return false;
  }
  if (!fill(lib, table)) {
    std::fprintf(stderr, "%s lacks a function this program uses\n", who);
    return false;
  }
  return true;
}

}  // namespace qova::base
