#pragma once
// A library opened at its first use rather than linked: its functions are
// called through a table of pointers that open_library() fills once.
#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <type_traits>

namespace qova::base {

// Fills `slot` with the library's function `name`; false when it has none.
template <class F>
bool bind_symbol(void* lib, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(lib, name));
  return slot != nullptr;
}

// What opening a library gave: the table of its functions, or why there is
// none.
template <class Table>
struct LoadedLibrary {
  Table table{};
  bool ok = false;
  std::string why;  // when !ok

  const Table* api() const { return ok ? &table : nullptr; }
};

// Opens `soname` and fills its table with `fill(lib, table)` (true when
// every function was found; a `fill(lib, table, why)` may also refuse the
// library with its own reason in `why`), once: the first call from any thread does it,
// later calls give the same result. Call it from one place per library (the
// result is kept per Table and Fill). When the library cannot be opened or
// lacks one of the functions, one line on stderr says so, starting with
// `who` (say "[net] libcurl"), unless `quiet` leaves the reason to the
// caller. The library is never closed: what it hands out may live until the
// process ends.
template <class Table, class Fill>
const LoadedLibrary<Table>& open_library(const char* soname, const char* who, Fill fill, bool quiet = false) {
  static const LoadedLibrary<Table> loaded = [&] {
    LoadedLibrary<Table> l;
    if (void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL); !lib)
      l.why = std::string("could not be opened: ") + dlerror();
    else if constexpr (std::is_invocable_v<Fill, void*, Table&, std::string&>) {
      l.ok = fill(lib, l.table, l.why);
      if (!l.ok && l.why.empty()) l.why = "lacks a function this program uses";
    } else if (!fill(lib, l.table))
      l.why = "lacks a function this program uses";
    else
      l.ok = true;
    if (!l.ok && !quiet) std::fprintf(stderr, "%s %s\n", who, l.why.c_str());
    return l;
  }();
  return loaded;
}

}  // namespace qova::base
