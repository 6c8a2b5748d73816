#pragma once
// A running program held to a file size, as a full disk holds it: the program's
// soft limit on the size of the files it writes (the hard limit stays), and a
// start that ignores the signal of a write over that limit, so that the write
// fails instead, as on a full disk.

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

namespace quillet::test {

inline bool limit_file_size(pid_t pid, rlim_t soft) {
  rlimit now{};
  if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &now) != 0) return false;
  now.rlim_cur = soft;
  return ::prlimit(pid, RLIMIT_FSIZE, &now, nullptr) == 0;
}

// While it lives, SIGXFSZ is ignored, and so it is in every program started
// meanwhile.
class IgnoredFileSizeSignal {
 public:
  IgnoredFileSizeSignal() {
    struct sigaction ignore_size {};
    ignore_size.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore_size, &kept_);
  }
  ~IgnoredFileSizeSignal() { ::sigaction(SIGXFSZ, &kept_, nullptr); }
  IgnoredFileSizeSignal(const IgnoredFileSizeSignal&) = delete;
  IgnoredFileSizeSignal& operator=(const IgnoredFileSizeSignal&) = delete;

 private:
  struct sigaction kept_ {};
};

}  // namespace quillet::test
