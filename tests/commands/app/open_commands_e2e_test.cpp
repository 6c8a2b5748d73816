// Opening and revealing files, folders and links, and probing scanned videos: the
// real program over its standard streams, with a recording xdg-open first on its
// PATH and a stand-in file manager on a private session bus.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog_browse/shell_open.h"
#include "lib/json/parse.h"
#include "lib/json/value.h"
#include "media/media_test_support.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/reply_json.h"
#include "support/file_manager_stub.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::FileManagerStub;
using testing::TempDir;
using testing::ok_value;
using testing::quoted;

// A folder whose xdg-open appends "<argument count>:<arguments>" to a log, one line a start.
class Desktop {
 public:
  // The argument count in front shows whether a path with a space arrived whole: "1:/a/photo jpg"
  // is one argument, while a split path would be logged with a 2. Appending keeps the earlier
  // starts in the log.
  explicit Desktop(const fs::path& dir) : bin_(dir / "bin"), log_(dir / "xdg-open.log") {
    test::write_text(bin_ / "xdg-open", "#!/bin/sh\nprintf '%s:%s\\n' \"$#\" \"$*\" >> '" + log_.string() + "'\n");
    // Without the execute permission the script could not be started as a program.
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
  }
  // The script's folder comes first so that it is found before an installed xdg-open. The rest of
  // the PATH is kept for other programs; PATH must be set in the environment of the test.
  std::string path_variable() const { return bin_.string() + ":" + std::getenv("PATH"); }
  // The lines once there are `n` of them (the starts are not waited for by the program).
  std::vector<std::string> starts(size_t n) const {
    // Reads the log up to 500 times with 10 ms between, about five seconds in all. When the time
    // is up it returns what is there, so a missing start shows up as a difference in the caller's
    // comparison. Lines beyond `n` that are already logged are returned too.
    std::vector<std::string> lines;
    for (int i = 0; i < 500; ++i) {
      lines.clear();
      if (fs::exists(log_)) {
        std::string text = test::read_text(log_);
        // A line counts once its newline is there, so a line still being written is left for the
        // next round.
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
          lines.push_back(text.substr(at, nl - at));
      }
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
  }

 private:
  fs::path bin_, log_;
};

struct Shots {
  fs::path root;
  std::string photo_id;  // the photo.eps + photo.jpg group
};

// Uses the call ids 1 and 2, so the tests number their own calls from 10. The folder name has a
// space to bring out quoting and escaping mistakes later on.
Shots scan_shots(Child& q, const fs::path& root) {
  test::write_text(root / "photo jpg" / "photo.jpg", "jpeg preview bytes");
  test::write_text(root / "photo jpg" / "photo.eps", "eps source bytes");
  ok_value(q.call(1, "index_folder", R"({"rootFolder":)" + quoted(root) + R"(,"workspaceRoots":[]})"));
  json::Value listed = ok_value(q.call(2, "load_catalog_assets", R"({"rootFolders":[)" + quoted(root) + "]}"));
  // Two files must give one asset. An ASSERT cannot be used in a function that returns a value, so
  // the return below guards against an empty list itself.
  EXPECT_EQ(listed.as_array().size(), 1u);
  return {root, listed.as_array().empty() ? "" : listed.as_array()[0].find("id")->as_string()};
}

TEST(OpenAndRevealEndToEnd, OpenStartsTheDefaultHandlerWithTheMainFile) {
  TempDir dir;
  Desktop desktop(dir.path());
  // Declared before the program, as is the desktop, so both are destroyed after it and remain
  // available while it runs.
  FileManagerStub files(dir.path());
  Child q(QUILLET_BINARY, {},
          {{"QUILLET_DATA_DIR", (dir / "profile").string()},
           {"PATH", desktop.path_variable()},
           {"DBUS_SESSION_BUS_ADDRESS", files.address()}});
  ASSERT_TRUE(q.started());
  const Shots shots = scan_shots(q, dir / "shots");
  const std::string allowed = std::string(catalog::catalog_browse::allowed_links()[0]);
  const fs::path eps = shots.root / "photo jpg" / "photo.eps";

  EXPECT_EQ(q.call(10, "open_link", R"({"url":"https://x/"})"),
            R"({"id":10,"err":"quillet:linkNotAllowed|https://x/"})");
  // Links are compared as whole texts: an allowed link with one more slash is already refused.
  EXPECT_EQ(q.call(11, "open_link", R"({"url":")" + allowed + R"(/"})"),
            R"({"id":11,"err":"quillet:linkNotAllowed|)" + allowed + R"(/"})");
  EXPECT_EQ(q.call(12, "open_link", R"({"url":")" + allowed + R"("})"), R"({"id":12,"ok":null})");
  EXPECT_EQ(desktop.starts(1), (std::vector<std::string>{"1:" + allowed}));  // nothing for the refused links
  // The asset is the pair of photo.eps and photo.jpg, and the source file is the one that opens,
  // not the preview.
  EXPECT_EQ(q.call(13, "open_asset", R"({"assetId":")" + shots.photo_id + R"("})"), R"({"id":13,"ok":null})");
  EXPECT_EQ(desktop.starts(2), (std::vector<std::string>{"1:" + allowed, "1:" + eps.string()}));

  EXPECT_EQ(q.call(14, "reveal_asset", R"({"assetId":")" + shots.photo_id + R"("})"), R"({"id":14,"ok":null})");
  // The file manager gets a file URI, so the space is written as %20, while xdg-open above got the
  // plain path. The reveal adds no line to the xdg-open log, as the list of three below shows.
  EXPECT_EQ(files.calls(), (std::vector<std::vector<std::string>>{{"file://" + dir.path().string() +
                                                                    "/shots/photo%20jpg/photo.eps"}}));
  EXPECT_EQ(q.call(15, "reveal_folder", R"({"folder":)" + quoted(shots.root) + "}"), R"({"id":15,"ok":null})");
  EXPECT_EQ(desktop.starts(3),
            (std::vector<std::string>{"1:" + allowed, "1:" + eps.string(), "1:" + shots.root.string()}));

  EXPECT_EQ(q.call(20, "open_asset", R"({"assetId":"nope"})"), R"({"id":20,"err":"quillet:assetNotFound"})");
  // A relative path is refused, and so is the path of an existing file in the next call; both get
  // the same error as a missing folder.
  EXPECT_EQ(q.call(21, "reveal_folder", R"({"folder":"shots"})"), R"({"id":21,"err":"quillet:folderMissing|shots"})");
  EXPECT_EQ(q.call(22, "reveal_folder", R"({"folder":)" + quoted(eps) + "}"),
            R"({"id":22,"err":"quillet:folderMissing|)" + eps.string() + R"("})");
  // The preview photo.jpg is still there, yet opening must fail with the path of the main file and
  // not fall back to the preview.
  fs::remove(eps);
  EXPECT_EQ(q.call(23, "open_asset", R"({"assetId":")" + shots.photo_id + R"("})"),
            R"({"id":23,"err":"quillet:fileMissing|)" + eps.string() + R"("})");
  EXPECT_EQ(desktop.starts(3).size(), 3u);
  // The end of its input is what tells the program to stop, and it must then exit with 0.
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

TEST(OpenAndRevealEndToEnd, RevealWithoutABusOpensTheFolderAndAMissingOpenerFails) {
  TempDir dir;
  Desktop desktop(dir.path());
  Child q(QUILLET_BINARY, {},
          {{"QUILLET_DATA_DIR", (dir / "profile").string()},
           {"PATH", desktop.path_variable()},
           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}});
  // The bus address names a socket that nothing listens on, so the call to the file manager cannot
  // succeed.
  ASSERT_TRUE(q.started());
  const Shots shots = scan_shots(q, dir / "shots");
  EXPECT_EQ(q.call(10, "reveal_asset", R"({"assetId":")" + shots.photo_id + R"("})"), R"({"id":10,"ok":null})");
  // Without the file manager a single file cannot be highlighted, so xdg-open gets the folder that
  // holds it, not the file, which it would open.
  EXPECT_EQ(desktop.starts(1), (std::vector<std::string>{"1:" + (shots.root / "photo jpg").string()}));
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);

  // The first program has ended by now, so the two never use the profile at the same time. The
  // PATH names a folder that was never created, so no xdg-open can be found.
  Child bare(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", (dir / "profile").string()}, {"PATH", (dir / "empty").string()}});
  const std::string reply = bare.call(1, "reveal_folder", R"({"folder":)" + quoted(shots.root) + "}");
  // Just the start of the reply is compared; what follows the system's error text is left open.
  EXPECT_EQ(reply.rfind(R"({"id":1,"err":"quillet:shellOpen|No such file or directory)", 0), 0u) << reply;
}

TEST(ProbeEndToEnd, ProbeFillsTheScannedVideosTechnicalData) {
  TempDir dir;
  const fs::path root = dir / "clips";
  fs::create_directories(root);
  // Makes a real two-second clip of 64 by 48 pixels, the values the probe must report below.
  media::test::ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "2", "-pix_fmt", "yuv420p",
                               (root / "clip.mp4").string()});
  Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", (dir / "profile").string()}});
  ASSERT_TRUE(q.started());
  json::Value scanned = ok_value(q.call(1, "index_folder", R"({"rootFolder":)" + quoted(root) + R"(,"workspaceRoots":[]})"));
  const json::Value* ids = scanned.find("technicalProbeIds");
  // An ASSERT, because the pointer is used on the next line and a missing member would crash the
  // test.
  ASSERT_NE(ids, nullptr);
  ASSERT_EQ(ids->as_array().size(), 1u);
  const std::string id = ids->as_array()[0].as_string();

  // The unknown id is passed over without an error, so two ids give one result.
  json::Value probed = ok_value(q.call(2, "probe_assets", R"({"assetIds":[")" + id + R"(","unknown"]})"));
  ASSERT_EQ(probed.as_array().size(), 1u);
  const json::Value& clip = probed.as_array()[0];
  EXPECT_EQ(clip.find("width")->as_u64(), 64u);
  EXPECT_EQ(clip.find("height")->as_u64(), 48u);
  // The length stored in the file need not be exactly two seconds, so 1900 to 2100 ms is accepted.
  EXPECT_NEAR(static_cast<double>(clip.find("durationMs")->as_u64()), 2000.0, 100.0);
  EXPECT_EQ(clip.find("codec")->as_string(), "h264");
  // Loading the catalog again shows that the probe stored its values and did not just return them.
  json::Value listed = ok_value(q.call(3, "load_catalog_assets", R"({"rootFolders":[)" + quoted(root) + "]}"));
  EXPECT_EQ(listed.as_array()[0].find("width")->as_u64(), 64u);
  EXPECT_EQ(q.call(4, "probe_assets", R"({"assetIds":[]})"), R"({"id":4,"ok":[]})");
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

}  // namespace
}  // namespace quillet
