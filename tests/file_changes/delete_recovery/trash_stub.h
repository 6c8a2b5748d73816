#pragma once
// A trash for tests: moves files into a folder of the test's own and, when told
// to, fails after a number of files, as the real trash may part-way.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "lib/text.h"
#include "platform/trash.h"

namespace quillet::testing {

struct TrashStub {
  explicit TrashStub(std::filesystem::path bin_folder,
                     std::size_t fail_after_files = std::numeric_limits<std::size_t>::max())
      : bin(std::move(bin_folder)), fail_after(fail_after_files) {}

  std::filesystem::path bin;
  std::size_t fail_after;
  std::vector<std::vector<std::filesystem::path>> calls;  // the files of each call

  platform::TrashFiles files() {
    return [this](const std::vector<std::filesystem::path>& paths) -> Status {
      calls.push_back(paths);
      std::filesystem::create_directories(bin);
      std::size_t moved = 0;
      for (const std::filesystem::path& path : paths) {
        if (moved == fail_after) return fail(path_to_text(path) + ": the trash is full");
        std::error_code ec;
        std::filesystem::rename(path, bin / path.filename(), ec);
        if (ec) return fail(path_to_text(path) + ": " + ec.message());
        ++moved;
      }
      return ok_status();
    };
  }
};

}  // namespace quillet::testing
