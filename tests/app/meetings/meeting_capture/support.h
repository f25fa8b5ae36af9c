#pragma once
// What the meeting capture suites share: a temporary folder per test, and
// a child process that reports lines back.
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace qova_test {

using qova::testing::TempDir;

using Report = std::function<void(const std::string&)>;

// Runs `body` in a forked child (which ends with it) and answers what it
// reported, a line each.
inline std::string reported_by_child(const std::function<void(const Report&)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    Report report = [&](const std::string& s) {
      std::string line = s + "\n";
      (void)!::write(fds[1], line.data(), line.size());
    };
    body(report);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return out;
}

}  // namespace qova_test
