#pragma once
// ExifTool as a user runs it beside the program: a child of the test started with
// an environment of its own, so that it carries no run mark, ended and reaped by
// its pid when it goes. held_rename_exiftool() makes one that, once it has closed
// its temporary file, waits before its rename until the test lets it go: the
// moment at which a live ExifTool holds nothing open.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/wait.h"

namespace quillet::test {

class OutsideProcess {
 public:
  // `environment` as "NAME=value" entries; PATH is added. In `working_dir` when
  // given, else in the test's.
  OutsideProcess(const std::string& program, const std::vector<std::string>& arguments,
                 std::vector<std::string> environment = {}, const std::filesystem::path& working_dir = {}) {
    environment.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv, envp;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~OutsideProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  OutsideProcess(const OutsideProcess&) = delete;
  OutsideProcess& operator=(const OutsideProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Its exit code once it has ended by itself, or none when it has not within `bound`.
  std::optional<int> wait_exit(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    int status = 0;
    if (pid_ <= 0 || !wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, bound))
      return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
  }

 private:
  pid_t pid_ = -1;
};

// The real ExifTool `exiftool`, run by Perl with its rename held: it writes
// "<gate>/held" once it has closed its temporary file and renames it only once
// "<gate>/go" exists. `arguments` are ExifTool's.
class HeldRenameExifTool {
 public:
  HeldRenameExifTool(const std::filesystem::path& exiftool, const std::filesystem::path& gate,
                     const std::vector<std::string>& arguments)
      : gate_(gate), process_("/usr/bin/perl", with_prelude(exiftool, gate, arguments)) {}

  pid_t pid() const { return process_.pid(); }
  // Whether it waits in its rename (within `bound`).
  bool held(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    return wait_until([&] { return std::filesystem::exists(gate_ / "held"); }, bound);
  }
  // Lets the rename go and gives ExifTool's exit code.
  std::optional<int> release() {
    std::ofstream(gate_ / "go") << "go";
    return process_.wait_exit();
  }

 private:
  static std::vector<std::string> with_prelude(const std::filesystem::path& exiftool,
                                               const std::filesystem::path& gate,
                                               const std::vector<std::string>& arguments) {
    std::vector<std::string> args{
        "-e",
        R"(BEGIN {
  *CORE::GLOBAL::rename = sub {
    my ($from, $to) = @_;
    if ($from =~ /_exiftool_tmp\z/) {
      open(my $note, '>', "$main::gate/held") or die "held: $!";
      close $note;
      select(undef, undef, undef, 0.005) until -e "$main::gate/go";
    }
    return CORE::rename($from, $to);
  };
}
$main::gate = shift @ARGV;
my $exiftool = shift @ARGV;
do $exiftool;
die $@ if $@;
)",
        gate.string(), exiftool.string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    return args;
  }

  std::filesystem::path gate_;
  OutsideProcess process_;
};

}  // namespace quillet::test
