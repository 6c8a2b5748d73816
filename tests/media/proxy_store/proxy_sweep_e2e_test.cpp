// The proxy cache after a kill, over the real program's standard streams: a Gemini
// API run (a fake service on loopback) whose proxies' rows the catalog refuses (a
// trigger placed from outside) is killed while it holds them, and the program
// started again. The start takes the proxy files that no row names, so that the
// cache's measure from its rows is true again, and leaves a proxy a row names,
// the temporaries proxies are made through, a proxy written since the start and
// files of other names.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ai/gemini_runs/one_attempt_settings.h"
#include "lib/uuid.h"
#include "media/image_codec.h"
#include "media/media_test_support.h"
#include "media/proxy_store/ai_media_proxy.h"
#include "media/proxy_store/proxy_bridge.h"
#include "media/proxy_store/proxy_sweep.h"

namespace quillet::proxy_sweep_e2e_test {
namespace {

namespace fs = std::filesystem;
using testing::member_of;

TEST(ProxyFileName, OnlyTheNamesProxiesAreGivenAreProxyNames) {
  const std::string key(64, 'a');
  const std::string photo = media::proxy_store::proxy_title_marker(key, "jpg");
  const std::string video = media::proxy_store::proxy_title_marker("0123456789abcdef0123456789abcdef0123", "mp4");
  struct Case {
    std::string name;
    bool proxy;
  };
  const std::vector<Case> cases{
      {photo, true},
      {video, true},
      {"." + photo + "." + new_uuid_v4() + ".tmp", false},  // the temporary it is made through
      {photo + "_exiftool_tmp", false},                      // ExifTool's, while it marks it
      {"QL-PROXY-" + std::string(32, 'A') + ".jpg", false},  // not as the program spells a key
      {"QL-PROXY-" + std::string(31, 'a') + ".jpg", false},
      {"QL-PROXY-" + std::string(33, 'a') + ".jpg", false},
      {"QL-PROXY-" + std::string(32, 'g') + ".jpg", false},
      {"QL-PROXY-" + std::string(32, 'a') + ".png", false},
      {"QL-PROXY-" + std::string(32, 'a') + ".jpg.jpg", false},
      {"notes.txt", false},
  };
  for (const Case& c : cases) EXPECT_EQ(media::proxy_store::is_proxy_file_name(c.name), c.proxy) << c.name;
}

class UnrecordedProxies : public test::ProxyBridge {
 protected:
  std::string start_run(const std::string& assets) {
    const std::string started = call(
        "start_gemini_run", fmt::format(R"({{"request":{{"assetIds":{},"transport":"api","aiSettings":{}}}}})", assets,
                                        test::one_attempt_run_settings("api", 8, "http://127.0.0.1:9", key_ids_)));
    const std::string job_id = member_of(started, {"ok", "job", "id"});
    EXPECT_NE(job_id, "<absent>") << started;
    return job_id;
  }

  fs::path proxies() const { return ProfileLayout(profile_).automation_proxies_dir(); }
  // Every file in the proxies folder, by name.
  std::set<std::string> folder_files() const {
    std::set<std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(proxies(), ec)) files.insert(entry.path().filename().string());
    return files;
  }
  // The names of the files the rows name.
  std::set<std::string> recorded() {
    db::Connection c = catalog();
    std::set<std::string> names;
    for (const std::string& path : db::testing::rows_of(c, "SELECT proxy_path FROM automation_proxies"))
      names.insert(fs::path(path).filename().string());
    return names;
  }
};

TEST_F(UnrecordedProxies, AStartRemovesTheProxiesAKilledRunLeftWithoutRowsAndNothingElse) {
  const std::string kept = add_photos("kept", 1);
  const std::string killed = add_photos("killed", 3);
  ASSERT_NO_FATAL_FAILURE(start_ready());
  // A run to its end: its proxy's row is stored.
  start_run(kept);
  ASSERT_TRUE(wait_for_runs(1));
  const std::set<std::string> named = recorded();
  ASSERT_EQ(named.size(), 1u);

  // A run killed while it holds its three proxies, none of whose rows was taken.
  refuse("refuse_proxy_row", "INSERT", "automation_proxies");
  answers_.hold_again();
  const std::size_t asked = answers_.arrived();
  start_run(killed);
  ASSERT_TRUE(read_until([&] { return answers_.arrived() > asked; })) << "the run ended before it asked";
  ::kill(q_->pid(), SIGKILL);
  q_->wait();
  q_.reset();
  answers_.release();
  allow("refuse_proxy_row");
  std::set<std::string> left;
  for (const std::string& name : folder_files())
    if (media::proxy_store::is_proxy_file_name(name) && !named.contains(name)) left.insert(name);
  ASSERT_EQ(left.size(), 3u) << "the killed run left no proxy files without rows";

  // What the start must leave: a temporary, a proxy written after the start (dated
  // ahead here), and a file of another name.
  const std::string temporary = "." + *left.begin() + "." + new_uuid_v4() + ".tmp";
  test::write_text(proxies() / temporary, "a proxy being made");
  const std::string newer = media::proxy_store::proxy_title_marker(std::string(64, 'e'), "jpg");
  test::write_text(proxies() / newer, "a proxy written since the start");
  const auto ahead = std::chrono::system_clock::now() + std::chrono::hours(24);
  const timespec times[2] = {{std::chrono::system_clock::to_time_t(ahead), 0},
                             {std::chrono::system_clock::to_time_t(ahead), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (proxies() / newer).c_str(), times, 0), 0);
  test::write_text(proxies() / "notes.txt", "the user's");

  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(member_of(call("initialize_app"), {"ok"}), "null");
  std::set<std::string> expected = named;
  expected.insert({temporary, newer, "notes.txt"});
  EXPECT_EQ(folder_files(), expected);
  EXPECT_EQ(recorded(), named);
  // The measure from the rows is the folder's proxies, but the one dated ahead.
  const std::string stats = call("automation_cache_stats");
  EXPECT_EQ(member_of(stats, {"ok", "files"}), "1") << stats;
  stop();
}

}  // namespace
}  // namespace quillet::proxy_sweep_e2e_test
