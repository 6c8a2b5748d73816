#pragma once
// A running program held to a file size, as a full disk holds it: the program's
// soft limit on the size of the files it writes (the hard limit stays). The
// program ignores the signal of a write over that limit itself, so that the write
// fails, as on a full disk.

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

namespace quillet::test {

// This process held to `soft` bytes a file while it lives, the signal of a write
// over that ignored, so that the write fails part-way (EFBIG); both are put back
// at its end. held(): whether both took.
class HeldFileSize {
 public:
  explicit HeldFileSize(rlim_t soft) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (::sigaction(SIGXFSZ, &ignore, &previous_) != 0) return;
    signal_ignored_ = true;
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) return;
    rlimit small = saved_;
    small.rlim_cur = soft;
    held_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~HeldFileSize() {
    if (held_) ::setrlimit(RLIMIT_FSIZE, &saved_);
    if (signal_ignored_) ::sigaction(SIGXFSZ, &previous_, nullptr);
  }
  HeldFileSize(const HeldFileSize&) = delete;
  HeldFileSize& operator=(const HeldFileSize&) = delete;

  bool held() const { return held_; }

 private:
  struct sigaction previous_ {};
  rlimit saved_{};
  bool signal_ignored_ = false;
  bool held_ = false;
};

inline bool limit_file_size(pid_t pid, rlim_t soft) {
  rlimit now{};
  if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &now) != 0) return false;
  now.rlim_cur = soft;
  return ::prlimit(pid, RLIMIT_FSIZE, &now, nullptr) == 0;
}

}  // namespace quillet::test
