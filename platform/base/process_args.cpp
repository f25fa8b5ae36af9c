/*
 * Reads the process's own argument list through /proc, and rewrites it in the memory the kernel
 * serves that list from. The rewrite takes the area's bounds from the stat file, passes each
 * NUL-terminated string through the caller's callback, and stores the changed ones at the end. A
 * later read of the list then gives the new text.
 */
#include "platform/base/process_args.h"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>

namespace qova::base {

std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string cur;
  for (char c : all) {
    // One argument is pushed per terminator, so empty arguments are kept.
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return args;
}

namespace {

struct ArgumentArea {
  char* begin = nullptr;
  char* end = nullptr;
};

// Fields 48 and 49 of /proc/self/stat: where the kernel reads the
// arguments from, in this process's own memory (the initial stack).
Result<ArgumentArea> argument_area() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold blanks and parentheses: the
  // fields after it start after its last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return fail("The process's arguments could not be located.");
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  std::uintptr_t start = 0, end = 0;
  // Counting starts at 3, the first field after the name. A bound that is missing or not a number
  // stays 0, which the check below refuses.
  for (int number = 3; number <= 49 && fields >> field; ++number) {
    auto* target = number == 48 ? &start : number == 49 ? &end : nullptr;
    if (target) std::from_chars(field.data(), field.data() + field.size(), *target);
  }
  if (start == 0 || end <= start) return fail("The process's arguments could not be located.");
  return ArgumentArea{reinterpret_cast<char*>(start), reinterpret_cast<char*>(end)};
}

}  // namespace

Result<void> edit_own_arguments(const std::function<void(std::size_t index, std::string& argument)>& edit) {
  auto area = QOVA_TRY(argument_area());
  struct Edited {
    char* at;
    std::string text;
  };
  // Changes are collected and written only after the loop, so a length refused at a later argument
  // leaves the earlier ones untouched.
  std::vector<Edited> edits;
  std::size_t index = 0;
  for (char* at = area.begin; at < area.end; ++index) {
    std::size_t length = 0;
    while (at + length < area.end && at[length] != '\0') ++length;
    std::string argument(at, length);
    edit(index, argument);
    if (argument.size() != length)
      return fail("An argument of the process cannot change its length where the system shows it.");
    if (argument.compare(0, length, at, length) != 0) edits.push_back({at, std::move(argument)});
    // Steps over the NUL too: in "ab\0c\0" the second argument starts at 2 + 1 = 3.
    at += length + 1;
  }
  for (auto& e : edits) e.text.copy(e.at, e.text.size());
  return {};
}

}  // namespace qova::base
