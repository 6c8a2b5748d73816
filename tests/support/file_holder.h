#pragma once
// A child process of the test that holds a file open until it is ended: another
// program in the middle of writing that file, as far as /proc shows it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace quillet::test {

class FileHolder {
 public:
  // The file is open as descriptor 3 of the child once the constructor returns:
  // posix_spawn comes back only after the child's exec, which follows the open.
  explicit FileHolder(const std::filesystem::path& path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 3, path.c_str(), O_RDONLY, 0);
    char program[] = "/bin/sleep";
    char seconds[] = "3600";
    char* argv[] = {program, seconds, nullptr};
    char* envp[] = {nullptr};
    if (posix_spawn(&pid_, program, &actions, nullptr, argv, envp) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~FileHolder() { end(); }
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;

  pid_t pid() const { return pid_; }
  // Ends the child and reaps it: the file is no longer held once this returns.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace quillet::test
