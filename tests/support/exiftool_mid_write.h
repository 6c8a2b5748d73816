#pragma once
// Catching the real program's ExifTool in the middle of writing a file: the file
// has a long trailer, so that ExifTool's copy of it lasts long enough, and ExifTool
// is stopped while its temporary file beside it is there.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/process_gone.h"
#include "support/wait.h"

namespace quillet::test {

// The program's children that run ExifTool.
inline std::vector<pid_t> exiftool_children(pid_t program) {
  std::vector<pid_t> out;
  for (pid_t pid : children_of(program)) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string args((std::istreambuf_iterator<char>(cmdline)), {});
    if (args.find("exiftool") != std::string::npos) out.push_back(pid);
  }
  return out;
}

// Freezes the program's ExifTool in the middle of writing the file whose temporary
// file is `leftover`: once that file is there, each ExifTool child is stopped and
// kept stopped if it still is. Its pid, or -1.
inline pid_t stop_exiftool_mid_write(pid_t program, const std::filesystem::path& leftover) {
  pid_t found = -1;
  wait_until(
      [&] {
        if (!std::filesystem::exists(leftover)) return false;
        for (pid_t pid : exiftool_children(program)) {
          if (::kill(pid, SIGSTOP) != 0) continue;
          if (wait_until([&] { return process_stat(pid).state == 'T'; }, std::chrono::seconds(2)) &&
              std::filesystem::exists(leftover)) {
            found = pid;
            return true;
          }
          ::kill(pid, SIGCONT);
        }
        return false;
      },
      std::chrono::seconds(60));
  return found;
}

// A file whose write lasts: its trailer after the picture, which ExifTool copies
// as it is, is a hole here, so only ExifTool's copy takes space.
inline void lengthen_for_a_slow_write(const std::filesystem::path& file) {
  std::filesystem::resize_file(file, 48u << 20);
}

}  // namespace quillet::test
