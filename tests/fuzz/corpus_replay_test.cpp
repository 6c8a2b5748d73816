// Every fuzz target over its seed corpus and the crash inputs scripts/fuzz kept:
// under the sanitized build a reader that fails on one of them stops the suite here,
// without clang or open-ended fuzzing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "support/build_paths.h"

namespace quillet::test {
namespace {

namespace fs = std::filesystem;

fs::path fuzz_folder() { return fs::path(QUILLET_SOURCE_DIR) / "tests" / "fuzz"; }

std::vector<fs::path> inputs_in(const fs::path& folder) {
  std::vector<fs::path> out;
  if (!fs::is_directory(folder)) return out;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file()) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FuzzCorpusReplay, EveryTargetHasSeedsAndEveryCorpusFolderATarget) {
  std::set<std::string> folders;
  for (const auto& entry : fs::directory_iterator(fuzz_folder() / "corpus"))
    if (entry.is_directory()) folders.insert(entry.path().filename().string());
  std::set<std::string> targets;
  for (const auto& [name, function] : fuzz_targets()) targets.insert(name);
  EXPECT_EQ(folders, targets);
  for (const std::string& name : targets)
    EXPECT_FALSE(inputs_in(fuzz_folder() / "corpus" / name).empty()) << name << " has no seed";
}

TEST(FuzzCorpusReplay, EveryTargetReadsItsSeedsAndKeptCrashes) {
  std::size_t replayed = 0;
  for (const auto& [name, function] : fuzz_targets()) {
    for (const char* kind : {"corpus", "crashes"}) {
      for (const fs::path& input : inputs_in(fuzz_folder() / kind / name)) {
        // A sanitizer report ends the program: the last line names the input.
        std::fprintf(stderr, "replaying %s\n", input.c_str());
        function(file_bytes(input));
        ++replayed;
      }
    }
  }
  EXPECT_GT(replayed, fuzz_targets().size());
}

}  // namespace
}  // namespace quillet::test
