#pragma once
// Whether a process a test started (or saw started) has ended, and what runs
// under it.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/wait.h"

namespace quillet::test {

// The state letter, parent and process group of `pid` as /proc shows them ('R',
// 'S', 'T', 'Z'…); state 0 once there is no such process. The command name may hold spaces and
// parentheses, so the fields are read after its last ')'.
struct ProcessStat {
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
};
inline ProcessStat process_stat(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  ProcessStat out;
  if (pid <= 0 || !stat || !std::getline(stat, line)) return out;
  const auto close_paren = line.rfind(')');
  if (close_paren == std::string::npos) return out;
  std::istringstream rest(line.substr(close_paren + 1));
  rest >> out.state >> out.parent >> out.group;
  return out;
}

// True once `pid` is gone or a zombie left for someone else's reaping; looks for
// up to two seconds.
inline bool process_gone(pid_t pid) {
  return wait_until(
      [pid] {
        const char state = process_stat(pid).state;
        return state == 0 || state == 'Z';
      },
      std::chrono::seconds(2));
}

// True while `pid` runs: it is there and not a zombie. A look now, no wait.
inline bool process_running(pid_t pid) {
  const char state = pid > 1 ? process_stat(pid).state : 0;
  return state != 0 && state != 'Z';
}

// The processes whose parent is `parent` now, in /proc order.
inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (process_stat(pid).parent == parent) pids.push_back(pid);
  }
  return pids;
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
