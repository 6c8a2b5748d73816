#pragma once
// A running program held to a file size, as a full disk holds it: the program's
// soft limit on the size of the files it writes (the hard limit stays). The
// program ignores the signal of a write over that limit itself, so that the write
// fails, as on a full disk.

#include <sys/resource.h>
#include <sys/types.h>

namespace quillet::test {

inline bool limit_file_size(pid_t pid, rlim_t soft) {
  rlimit now{};
  if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &now) != 0) return false;
  now.rlim_cur = soft;
  return ::prlimit(pid, RLIMIT_FSIZE, &now, nullptr) == 0;
}

}  // namespace quillet::test
