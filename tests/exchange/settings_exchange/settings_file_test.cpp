/*
 * Checks how native settings files are admitted and parsed: first the size and file type on disk,
 * then the JSON text itself. The parser takes either a settings bundle or a file of FTP
 * connections and returns both in the bundle's shape, so callers handle one type. Errors are
 * compared as whole strings, with "<ok>" standing for success.
 */
#include "exchange/settings_exchange/settings_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/test_support.h"
#include "support/result_text.h"

namespace quillet::exchange::settings_exchange {
namespace {

using test::error_of;

// Both arguments are pasted in as raw JSON: a number for the version and an object for the groups.
std::string bundle(const std::string& version, const std::string& groups) {
  return R"({"format":"quillet-settings","formatVersion":)" + version +
         R"(,"exportedAt":"x","quilletVersion":"1","groups":)" + groups + "}";
}

TEST(SettingsImportFile, SizeGuardAndRegularFilesOnly) {
  test::TempDir dir;
  const auto big = dir / "big.json";
  test::write_text(big, "");
  // Resizing sets the length without the test having to write 64 MiB. Exactly the limit passes,
  // one byte more does not.
  std::filesystem::resize_file(big, kSettingsImportMaxBytes);
  EXPECT_TRUE(check_settings_import_size(big));
  std::filesystem::resize_file(big, kSettingsImportMaxBytes + 1);
  EXPECT_EQ(error_of(check_settings_import_size(big)),
            "quillet:settingsImportRead|Settings import is too large (67108865 bytes; maximum is 67108864 bytes)");
  // The limit is the same for an archive; the subject only changes how the message names the file.
  EXPECT_EQ(error_of(read_settings_import_file(big, kImStockerArchiveSubject)),
            "quillet:settingsImportRead|ImStocker settings archive is too large (67108865 bytes; maximum is "
            "67108864 bytes)");

  // Opening a pipe for reading normally waits for a writer, so a reader that did not check the
  // file type could hang here.
  const auto fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(error_of(read_settings_import_file(fifo)),
            "quillet:settingsImportRead|Settings import is not a regular file");
  EXPECT_EQ(error_of(read_settings_import_file(dir / "missing")),
            "quillet:settingsImportRead|No such file or directory (os error 2)");

  // A symbolic link to a regular file is followed, not refused.
  const auto link = dir / "link";
  test::write_text(dir / "small.json", "{}");
  std::filesystem::create_symlink(dir / "small.json", link);
  EXPECT_EQ(read_settings_import_file(link).value_or("?"), "{}");
}

TEST(SettingsImportFile, RecognisesBundlesAndFtpConnectionFiles) {
  struct Case {
    std::string text;
    const char* result;  // "<ok>" or the error
  };
  const std::string ftp_file =
      R"({"format":"quillet-ftp-connections","formatVersion":1,"exportedAt":"e","profiles":[)"
      R"({"id":" P1 ","title":"T","protocol":"ftp","host":"H.example","port":21}]})";
  // Version 3 is accepted only without ftpConnections, version 4 with them, and 5 is refused. The
  // shape is judged before the format name: an unknown format with missing fields gives the read
  // error. A bundle may also be an array with its fields in order. In a connection, the protocol's
  // letter case matters and a dot in the id is refused.
  const Case cases[] = {
      {bundle("4", R"({"ftpConnections":[]})"), "<ok>"},
      {bundle("3", "{}"), "<ok>"},
      {bundle("3", R"({"ftpConnections":[]})"), "quillet:settingsImportUnsupportedVersion"},
      {bundle("5", "{}"), "quillet:settingsImportUnsupportedVersion"},
      {R"({"format":"other","formatVersion":4,"exportedAt":"x","quilletVersion":"1","groups":{}})",
       "quillet:settingsImportUnknownFormat"},
      {R"({"format":"other","formatVersion":4})", "quillet:settingsImportRead"},
      {R"(["quillet-settings",4,"x","1",{}])", "<ok>"},
      {"\"text\"", "quillet:settingsImportRead"},
      {"42", "quillet:settingsImportRead"},
      {"{", "quillet:settingsImportRead"},
      {R"({"format":"quillet-ftp-connections","formatVersion":4,"exportedAt":"x","quilletVersion":"1","groups":{}})",
       "quillet:settingsImportRead"},
      {R"({"format":"quillet-ftp-connections","formatVersion":2,"exportedAt":"e","profiles":[]})",
       "quillet:settingsImportUnsupportedVersion"},
      {ftp_file, "<ok>"},
      {bundle("4", R"({"ftpConnections":[{"id":"a.b","title":"T","protocol":"ftp","host":"h","port":21}]})"),
       "quillet:automationHostTransferInvalid"},
      {bundle("4", R"({"ftpConnections":[{"id":"a","title":"T","protocol":"FTP","host":"h","port":21}]})"),
       "quillet:settingsImportRead"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(parse_native_settings_file(c.text)), c.result) << c.text;

  auto read = parse_native_settings_file(ftp_file);
  ASSERT_TRUE(read);
  // The connections file declares version 1 but comes back as a version 4 bundle; quillet_version
  // is empty because the source has no such field.
  EXPECT_EQ(read->format, "quillet-settings");
  EXPECT_EQ(read->format_version, 4u);
  EXPECT_EQ(read->exported_at, "e");
  EXPECT_EQ(read->quillet_version, "");
  ASSERT_EQ(read->groups.ftp_connections->size(), 1u);
  EXPECT_EQ(read->groups.ftp_connections->at(0).id, "p1") << "normalised";
  EXPECT_EQ(read->groups.ftp_connections->at(0).host, "h.example");
}

}  // namespace
}  // namespace quillet::exchange::settings_exchange
