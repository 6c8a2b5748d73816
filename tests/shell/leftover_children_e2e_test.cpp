// What a killed program left running: the real program over its standard streams,
// killed while a stand-in ExifTool hangs with children of its own, then started
// again on the same profile, which ends them and nothing else.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/owned_children.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/process_gone.h"
#include "support/reply_json.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::quoted;

// A tool that never answers. It starts children of its own, each out of reach of
// all but one way of finding it: one with an empty environment in a session of its
// own (its parent still runs), one in a session of its own (its environment kept),
// and one with an empty environment whose parent leaves at once (it stays in the
// tool's group); it waits for them.
// Each writes its pid into the folder named by STANDIN_PIDS (tool, bare, session,
// orphan).
constexpr const char* kHangingTool = R"(#!/bin/sh
d="$STANDIN_PIDS"
note='echo $$ > "$1.tmp" && mv "$1.tmp" "$1"; exec /bin/sleep 600'
/usr/bin/setsid /usr/bin/env -i /bin/sh -c "$note" _ "$d/bare" &
/usr/bin/setsid /bin/sh -c "$note" _ "$d/session" &
(/usr/bin/env -i /bin/sh -c "$note" _ "$d/orphan" &)
echo $$ > "$d/tool.tmp" && mv "$d/tool.tmp" "$d/tool"
wait
)";

// The desktop's opener: it starts the handler (which writes its pid as "opened")
// and returns, as xdg-open does.
constexpr const char* kOpener = R"(#!/bin/sh
/bin/sh -c 'echo $$ > "$1.tmp" && mv "$1.tmp" "$1"; exec /bin/sleep 600' _ "$STANDIN_PIDS/opened" &
)";

void write_script(const fs::path& path, const std::string& text) {
  test::write_text(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

// The pid a stand-in wrote at `file`, once it is there; -1 when it never comes.
pid_t pid_in(const fs::path& file) {
  if (!test::wait_until([&] { return fs::exists(file); }, 30s)) return -1;
  return static_cast<pid_t>(std::stol(test::read_text(file)));
}

class LeftoverChildren : public ::testing::Test {
 protected:
  void SetUp() override {
    write_script(dir_ / "tool" / "exiftool", kHangingTool);
    write_script(dir_ / "desktop" / "xdg-open", kOpener);
    for (const char* run : {"killed", "own", "other", "live"}) fs::create_directories(dir_ / run);
  }
  void TearDown() override {
    // What the test's runs started and the sweep was not to end (or, failing, did
    // not), by the pids they wrote.
    for (const pid_t pid : started_)
      if (test::process_running(pid)) ::kill(pid, SIGKILL);
  }
  // The pids of a hanging tool's processes, written under `run`.
  std::map<std::string, pid_t> hanging(const std::string& run) {
    std::map<std::string, pid_t> pids;
    for (const char* who : {"tool", "bare", "session", "orphan"}) {
      pids[who] = pid_in(dir_ / run / who);
      if (pids[who] > 1) started_.push_back(pids[who]);
    }
    return pids;
  }
  std::map<std::string, std::string> program_env(const std::string& run) const {
    return {{"QUILLET_DATA_DIR", profile_.string()},
            {"QUILLET_EXIFTOOL_PATH", (dir_ / "tool" / "exiftool").string()},
            {"PATH", (dir_ / "desktop").string() + ":" + std::getenv("PATH")},
            {"STANDIN_PIDS", (dir_ / run).string()}};
  }

  test::TempDir dir_;
  fs::path profile_ = dir_ / "profile";
  std::vector<pid_t> started_;
};

TEST_F(LeftoverChildren, TheNextStartEndsWhatAKilledRunLeftAndNothingElse) {
  test::write_text(dir_ / "shots" / "photo.jpg", "jpeg bytes");
  std::string asset_id;
  {
    Child first(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile_.string()}});
    ASSERT_TRUE(first.started());
    testing::ok_value(
        first.call(1, "index_folder", R"({"rootFolder":)" + quoted(dir_ / "shots") + R"(,"workspaceRoots":[]})"));
    const json::Value listed =
        testing::ok_value(first.call(2, "load_catalog_assets", R"({"rootFolders":[)" + quoted(dir_ / "shots") + "]}"));
    ASSERT_EQ(listed.as_array().size(), 1u);
    asset_id = listed.as_array()[0].find("id")->as_string();
    first.close_stdin();
    ASSERT_EQ(first.wait(), 0);
  }

  // The run that is killed: a read hangs in the tool, and a folder handed to the desktop.
  std::map<std::string, pid_t> left;
  pid_t opened = -1;
  {
    Child killed(QUILLET_BINARY, {}, program_env("killed"));
    ASSERT_TRUE(killed.started());
    EXPECT_EQ(killed.call(1, "reveal_folder", R"({"folder":)" + quoted(dir_ / "shots") + "}"),
              R"({"id":1,"ok":null})");
    opened = pid_in(dir_ / "killed" / "opened");
    started_.push_back(opened);
    killed.send(R"({"id":2,"cmd":"read_file_metadata","args":{"assetId":")" + asset_id + R"("}})");
    left = hanging("killed");
    ::kill(killed.pid(), SIGKILL);
    killed.wait();
  }
  for (const auto& [who, pid] : left) ASSERT_TRUE(test::process_running(pid)) << who << " did not outlive the kill";

  // The same tool started by the test: with no mark, with the mark of another
  // profile's killed run, and with this profile's mark from a run that still lives
  // (this test's process), as a run that has let go of the profile leaves it.
  const std::string tool = (dir_ / "tool" / "exiftool").string();
  const std::string mark(platform::kOwnerMarkVariable);
  Child own(tool, {}, {{"STANDIN_PIDS", (dir_ / "own").string()}, {mark, ""}});
  Child other(tool, {},
              {{"STANDIN_PIDS", (dir_ / "other").string()},
               {mark, platform::owner_mark_value(dir_ / "other profile", "4242-1")}});
  Child live(tool, {},
             {{"STANDIN_PIDS", (dir_ / "live").string()},
              {mark, platform::owner_mark_value(profile_, platform::this_run_id())}});
  std::map<std::string, std::map<std::string, pid_t>> kept;
  for (const char* run : {"own", "other", "live"}) kept[run] = hanging(run);

  Child next(QUILLET_BINARY, {}, program_env("next"));
  ASSERT_TRUE(next.started());
  testing::ok_value(next.call(1, "get_app_info"));
  for (const auto& [who, pid] : left)
    EXPECT_TRUE(test::process_gone(pid)) << "the killed run's " << who << " still runs";
  for (const auto& [run, pids] : kept)
    for (const auto& [who, pid] : pids)
      EXPECT_TRUE(test::process_running(pid)) << "the " << run << " run's " << who << " was ended";
  EXPECT_TRUE(test::process_running(opened)) << "what the desktop opened was ended";
  next.close_stdin();
  EXPECT_EQ(next.wait(), 0);
}

}  // namespace
}  // namespace quillet
