#pragma once
// One fuzz target: a function that hands the bytes to a production reader.
//
//   QUILLET_FUZZ_TARGET(url) { (void)quillet::parse_url(bytes); }
//
// Built with QUILLET_FUZZ_MAIN (scripts/fuzz, clang and libFuzzer) the source is a
// fuzzer of its own: the macro defines libFuzzer's entry point. Anywhere else (the
// test program, plain or sanitized) it registers the function by name, and the
// corpus replay (corpus_replay_test.cpp) runs it over tests/fuzz/corpus/<name>/ and
// tests/fuzz/crashes/<name>/.
//
// The sources of tests/fuzz compile in one unity batch: helpers a target needs go
// into a namespace named after the target.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

namespace quillet::test {

using FuzzFunction = void (*)(std::string_view bytes);

// Every target of the test program, by name.
inline std::map<std::string, FuzzFunction>& fuzz_targets() {
  static std::map<std::string, FuzzFunction> targets;
  return targets;
}

inline bool register_fuzz_target(const char* name, FuzzFunction function) {
  fuzz_targets().emplace(name, function);
  return true;
}

// A broken promise of a reader (a round trip that does not hold) ends the run the
// way a sanitizer report does, so libFuzzer keeps the input.
[[noreturn]] inline void fuzz_invariant_failed(const char* what) {
  std::fprintf(stderr, "fuzz invariant failed: %s\n", what);
  std::abort();
}

// Readers that take a path read the bytes from an anonymous in-memory file (no disk
// writes per input); its path is /proc/self/fd/<n>, with no file-name extension.
class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("quillet-fuzz", MFD_CLOEXEC)) {
    if (fd_ < 0) fuzz_invariant_failed("memfd_create");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // The file now holds exactly `bytes`; returns its path.
  const std::string& hold(std::string_view bytes) {
    if (::ftruncate(fd_, 0) != 0) fuzz_invariant_failed("ftruncate");
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n <= 0) fuzz_invariant_failed("pwrite");
      done += static_cast<std::size_t>(n);
    }
    return path_;
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace quillet::test

#define QUILLET_FUZZ_CONCAT_(a, b) a##b
#define QUILLET_FUZZ_FUNCTION_(name) QUILLET_FUZZ_CONCAT_(quillet_fuzz_target_, name)

#ifdef QUILLET_FUZZ_MAIN
#define QUILLET_FUZZ_ENTRY_(name)                                                              \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {          \
    QUILLET_FUZZ_FUNCTION_(name)(std::string_view(reinterpret_cast<const char*>(data), size)); \
    return 0;                                                                                  \
  }
#else
#define QUILLET_FUZZ_ENTRY_(name)                                      \
  [[maybe_unused]] static const bool QUILLET_FUZZ_CONCAT_(quillet_fuzz_registered_, name) = \
      ::quillet::test::register_fuzz_target(#name, &QUILLET_FUZZ_FUNCTION_(name));
#endif

#define QUILLET_FUZZ_TARGET(name)                                   \
  static void QUILLET_FUZZ_FUNCTION_(name)(std::string_view bytes); \
  QUILLET_FUZZ_ENTRY_(name)                                         \
  static void QUILLET_FUZZ_FUNCTION_(name)(std::string_view bytes)
