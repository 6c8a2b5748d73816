#pragma once
// Whether a process a test started (or saw started) has ended.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "support/wait.h"

namespace quillet::test {

// True once `pid` is gone or a zombie left for someone else's reaping; looks for
// up to two seconds.
inline bool process_gone(pid_t pid) {
  return wait_until(
      [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!stat || !std::getline(stat, line)) return true;
        const auto close_paren = line.rfind(')');
        return close_paren != std::string::npos && line.size() > close_paren + 2 && line[close_paren + 2] == 'Z';
      },
      std::chrono::seconds(2));
}

// True while `pid` runs: it is there and not a zombie. A look now, no wait.
inline bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (pid <= 1 || !stat || !std::getline(stat, line)) return false;
  const auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && line.size() > close_paren + 2 && line[close_paren + 2] != 'Z';
}

// The id of a process of the test's that has ended and been reaped: no process has
// it until the system hands it out again, which it does only after going through
// the other free ids.
inline pid_t ended_process_id() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return pid;
}

}  // namespace quillet::test
