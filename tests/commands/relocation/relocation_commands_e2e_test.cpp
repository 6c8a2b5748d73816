// relocate_assets through the real program while another program writes a file at
// one of the destinations.

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/json/value.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/reply_json.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::TempDir;
using testing::ok_value;
using testing::quoted;

// The file another program writes at `path`, unless something is there already.
bool place_foreign_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string bytes = "someone else's";
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return written;
}

// Waits up to `bound` for an event of the watch; false when none came.
bool await_event(int watch, std::chrono::milliseconds bound) {
  pollfd p{watch, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
}

void drain(int watch) {
  char buffer[4096];
  while (::read(watch, buffer, sizeof buffer) > 0) {
  }
}

// The moves of many assets begin once their journal is there: the file is written
// at the last destination as soon as the journal's folder appears, which is before
// the move reaches it unless the move has already finished (then the move is made
// again under other names). The move that meets the file fails, every file goes
// back, the file is kept, nothing is left to recover, and the next move goes ahead
// with the file still there.
TEST(RelocationEndToEnd, AFileThatAppearsAtADestinationDuringAMoveBlocksNothing) {
  constexpr int kAssets = 200;
  TempDir dir;
  const fs::path root = dir / "shots";
  const fs::path out = root / "out";
  for (int i = 0; i < kAssets; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "p%03d.jpg", i);
    test::write_text(root / name, std::string("bytes of ") + name);
  }
  fs::create_directories(out);
  const fs::path profile = dir / "profile";
  const fs::path recovery = profile / "data" / "relocation-recovery";
  fs::create_directories(recovery);
  Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile.string()}, {"HOME", dir.path().string()}});
  ASSERT_TRUE(q.started());
  ok_value(q.call(1, "index_folder", R"({"rootFolder":)" + quoted(root) + R"(,"workspaceRoots":[]})"));
  json::Value listed = ok_value(q.call(2, "load_catalog_assets", R"({"rootFolders":[)" + quoted(root) + "]}"));
  ASSERT_EQ(listed.as_array().size(), static_cast<std::size_t>(kAssets));
  // Each asset's id and where its file is now, in the order they are asked to move.
  std::vector<std::pair<std::string, fs::path>> assets;
  for (const json::Value& a : listed.as_array())
    assets.emplace_back(a.find("id")->as_string(), a.find("fullPath")->as_string());
  std::sort(assets.begin(), assets.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::string ids;
  for (const auto& [id, path] : assets) ids += (ids.empty() ? "\"" : ",\"") + id + "\"";
  auto relocate = [&](int request, const std::string& name_template) {
    q.send(R"({"id":)" + std::to_string(request) + R"(,"cmd":"relocate_assets","args":{"request":{"assetIds":[)" +
           ids + R"(],"destinationFolder":)" + quoted(out) + R"(,"basenameTemplate":")" + name_template + R"("}}})");
  };

  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, recovery.c_str(), IN_CREATE), 0);
  int request = 3;
  fs::path placed;
  std::string failure;
  for (int attempt = 0; attempt < 5 && placed.empty(); ++attempt) {
    const std::string name_template = "{name}-" + std::to_string(attempt);
    const fs::path last = out / (assets.back().second.stem().string() + "-" + std::to_string(attempt) + ".jpg");
    relocate(request, name_template);
    const bool journaled = await_event(watch, std::chrono::seconds(60));
    const bool won = journaled && place_foreign_file(last);
    const std::string reply = q.reply_to(request++);
    drain(watch);
    ASSERT_TRUE(journaled) << reply;
    if (won) {
      placed = last;
      failure = reply;
      break;
    }
    // The move was done before the file could be written: it starts again from there.
    json::Value moved = ok_value(reply);
    ASSERT_EQ(moved.find("movedFiles")->as_u64(), static_cast<std::uint64_t>(kAssets));
    for (std::size_t i = 0; i < assets.size(); ++i)
      assets[i].second = moved.find("assets")->as_array()[i].find("fullPath")->as_string();
  }
  ::close(watch);
  ASSERT_FALSE(placed.empty()) << "the move always finished before the file could be written";

  EXPECT_EQ(testing::member_of(failure, {"err"}), "Cannot move to " + placed.string() + ": File exists (os error 17)");
  for (const auto& [id, path] : assets) {
    const std::string name = path.filename().string();
    EXPECT_EQ(test::read_text(path), "bytes of " + name.substr(0, 4) + ".jpg") << path;
  }
  EXPECT_EQ(test::read_text(placed), "someone else's");
  EXPECT_TRUE(fs::is_empty(recovery));

  const std::string after = q.call(request, "relocate_assets",
                                   R"({"request":{"assetIds":[)" + ids + R"(],"destinationFolder":)" + quoted(out) +
                                       R"(,"basenameTemplate":"{name}-after"}})");
  EXPECT_EQ(testing::member_of(after, {"ok", "movedFiles"}), std::to_string(kAssets)) << after;
  EXPECT_TRUE(fs::is_empty(recovery));
  EXPECT_EQ(test::read_text(placed), "someone else's");

  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

}  // namespace
}  // namespace quillet
