// The settings exchange commands as the front end reaches them: the real program
// over its standard streams, on a fresh profile.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/build_paths.h"
#include "support/child.h"

namespace quillet {
namespace {

using testing::Child;
using testing::TempDir;

// The path is pasted into the JSON unescaped, so it must hold no quote or backslash.
std::string path_arg(const std::filesystem::path& p) { return R"({"path":")" + p.string() + R"("})"; }
// modes is raw JSON for an object, not a plain word; when it is empty the field is left out
// altogether.
std::string request_arg(const std::filesystem::path& p, const std::string& modes = "") {
  return R"({"request":{"path":")" + p.string() + "\"" + (modes.empty() ? "" : R"(,"modes":)" + modes) + "}}";
}

// One program serves every call, so later calls see what earlier ones imported.
TEST(SettingsExchangeCommands, DetectionAndImportsOverTheBridge) {
  TempDir dir;
  const auto profile = dir.path() / "profile";
  Child q(QUILLET_BINARY, {},
          {{"QUILLET_DATA_DIR", profile.string()}, {"XDG_CONFIG_HOME", (dir.path() / "config").string()}});
  ASSERT_TRUE(q.started());

  const auto v3 = dir.path() / "v3.json";
  test::write_text(v3, R"({"format":"quillet-settings","formatVersion":3,"exportedAt":"x","quilletVersion":"1",)"
                       R"("groups":{"ftpConnections":[]}})");
  EXPECT_EQ(q.call(1, "detect_settings_import_format", path_arg(v3)),
            R"({"id":1,"err":"quillet:settingsImportUnsupportedVersion"})");
  const auto v4 = dir.path() / "v4.json";
  // Same text as v3.json but for formatVersion, so the version alone decides between refusal and
  // preview. The empty group is still listed, with zero counts.
  test::write_text(v4, R"({"format":"quillet-settings","formatVersion":4,"exportedAt":"x","quilletVersion":"1",)"
                       R"("groups":{"ftpConnections":[]}})");
  EXPECT_EQ(q.call(2, "detect_settings_import_format", path_arg(v4)),
            R"({"id":2,"ok":{"format":"quillet-settings","preview":{"sourceFormat":"quillet-settings",)"
            R"("sourceVersion":"4","imported":[{"group":"ftpConnections","added":0,"updated":0,"warnings":[]}],)"
            R"("skipped":[]}}})");

  const auto big = dir.path() / "big.zip";
  test::write_text(big, "PK");
  // 64 MiB is 67108864 bytes, so the file is one byte over the maximum. Growing it this way avoids
  // building the content in memory.
  std::filesystem::resize_file(big, 67108865);
  // The message ends in a parenthesis followed by a quote, which would close a plain raw string
  // early; the x delimiter prevents that.
  EXPECT_EQ(q.call(3, "detect_settings_import_format", path_arg(big)),
            R"({"id":3,"err":"quillet:settingsImportRead|Settings import is too large (67108865 bytes; )"
            R"x(maximum is 67108864 bytes)"})x");
  // The same file meets the same maximum here, but the message speaks of an archive.
  EXPECT_EQ(q.call(4, "import_imstocker_settings_bundle", request_arg(big)),
            R"({"id":4,"err":"quillet:settingsImportRead|ImStocker settings archive is too large (67108865 bytes; )"
            R"x(maximum is 67108864 bytes)"})x");

  // Archives made here with Python's zipfile.
  const auto no_index = dir.path() / "no_index.zip";
  const auto settings = dir.path() / "settings.zip";
  // The first argument gets an archive without index.json, the second a deflated one that has it,
  // with one CSV format and a one-word stop list.
  const std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr('readme.txt', 'x')\n"
      "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z: z.writestr('index.json', "
      "'{\"version\":\"2\",\"settings\":{\"formats\":{\"csv_formats\":[{\"n\":1}]},"
      "\"applicationSettings\":{\"stopList\":[\"w\"]}}}')\n";
  test::write_text(dir.path() / "zips.py", script);
  // Needs python3 on the path. The single quotes keep the shell from splitting the file names.
  ASSERT_EQ(std::system(("python3 '" + (dir.path() / "zips.py").string() + "' '" + no_index.string() + "' '" +
                         settings.string() + "'")
                            .c_str()),
            0);
  EXPECT_EQ(q.call(5, "import_imstocker_settings_bundle", request_arg(no_index)),
            R"({"id":5,"err":"quillet:settingsImportMissingEntry"})");
  // With CSV profiles set to skip, the CSV format appears in neither list of the answer; the stop
  // list's one word gives added 1.
  EXPECT_EQ(q.call(6, "import_imstocker_settings_bundle", request_arg(settings, R"({"csvExportProfiles":"skip"})")),
            R"({"id":6,"ok":{"sourceFormat":"ims-settings","sourceVersion":"2",)"
            R"("imported":[{"group":"stopLists","added":1,"updated":0,"warnings":[]}],"skipped":[]}})");
  // Detection passes the CSV formats on as they stand in rawCsvFormats. It still counts the stop
  // word as added, although call 6 has already imported it.
  EXPECT_EQ(q.call(7, "detect_settings_import_format", path_arg(settings)),
            R"({"id":7,"ok":{"format":"ims-settings","preview":{"sourceFormat":"ims-settings","sourceVersion":"2",)"
            R"("imported":[{"group":"stopLists","added":1,"updated":0,"warnings":[]}],"skipped":[],)"
            R"("rawCsvFormats":[{"n":1}]}}})");

  // Call 2 accepted this same file, so the refusal comes from the mode "Merge". Only the word
  // "request" is checked, not the whole message.
  const std::string refused = q.call(8, "import_native_settings_bundle", request_arg(v4, R"({"stocks":"Merge"})"));
  EXPECT_NE(refused.find(R"("err":)"), std::string::npos) << refused;
  EXPECT_NE(refused.find("request"), std::string::npos) << refused;
  // A zip given to the native import fails while being read as text, before its format is
  // considered.
  EXPECT_EQ(q.call(9, "import_native_settings_bundle", request_arg(settings)),
            R"({"id":9,"err":"quillet:settingsImportRead|stream did not contain valid UTF-8"})");

  const auto out = dir.path() / "out.json";
  // Here path stands beside request, whereas the import commands take it inside. Rule settings are
  // the only group switched on.
  EXPECT_EQ(q.call(10, "export_settings_bundle_to_file",
                   R"({"request":{"statuses":false,"stocks":false,"metadataSets":false,"ruleSettings":true,)"
                   R"("csvExportProfiles":false,"trademarkWords":false,"stopLists":false,"appPrefs":false},)"
                   R"("path":")" + out.string() + R"("})"),
            R"({"id":10,"ok":null})");
  // The space after the colon matters: the exported file is spaced out, unlike the compact
  // replies.
  EXPECT_NE(test::read_text(out).find(R"("ruleSettings": {)"), std::string::npos);
  // The program ends when its input closes, so this must come before the wait.
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

}  // namespace
}  // namespace quillet
