#pragma once
// A library opened at its first use rather than linked: its functions are
// called through a table of pointers that load_library() fills once.
#include <dlfcn.h>

#include <cstdio>
#include <string>

namespace qova::base {

// Fills `slot` with the library's function `name`; false when it has none.
template <class F>
bool bind_symbol(void* lib, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(lib, name));
  return slot != nullptr;
}

// Opens `soname` and fills `table` with `fill(lib, table)` (true when every
// function was found). False when the library cannot be opened or lacks one
// of the functions: with one line on stderr that starts with `who` (say
// "[net] libcurl"), or, given `why`, with the reason put there instead for
// the caller to report. The library is never closed: what it hands out may
// live until the process ends.
template <class Table, class Fill>
bool load_library(const char* soname, const char* who, Table& table, Fill fill, std::string* why = nullptr) {
  auto refuse = [&](const std::string& reason) {
    if (why)
      *why = reason;
    else
      std::fprintf(stderr, "%s %s\n", who, reason.c_str());
    return false;
  };
  void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return refuse(std::string("could not be opened: ") + dlerror());
  if (!fill(lib, table)) return refuse("lacks a function this program uses");
  return true;
}

}  // namespace qova::base
