/*
 * Covers the records exchanged around a settings export or import: the request flags, the import
 * mode of each group, the summary and detection results, and the portable FTP connections.
 * Requests are tested for reading, with their defaults and refusals; results are tested for
 * writing, with their exact text. Connection profiles are tested both ways, because they are also
 * stored in a file of their own.
 */
#include "models/settings/settings_exchange.h"

#include <gtest/gtest.h>

#include "lib/json/parse.h"
#include "models/settings/record_test_support.h"

namespace quillet {
namespace {

using namespace record_test;

// The members come without braces so that more can be appended. The values alternate between true
// and false, so a flag that is read into its neighbor's place changes the result.
constexpr const char* kEightFlags =
    R"("statuses":true,"stocks":false,"metadataSets":true,"ruleSettings":false,)"
    R"("csvExportProfiles":true,"trademarkWords":false,"stopLists":true,"appPrefs":false)";

// The eight required flags, then `extra` members.
std::string eight_flags(std::string_view extra = "") {
  // The comma is added only when there is something to append, since a trailing comma would not be
  // valid JSON.
  std::string s = "{";
  s += kEightFlags;
  if (!extra.empty()) s.append(",").append(extra);
  s += "}";
  return s;
}

TEST(SettingsExchange, ExportRequest) {
  SettingsExportRequest r = value_read<SettingsExportRequest>(eight_flags());
  EXPECT_TRUE(r.statuses && r.metadata_sets && r.csv_export_profiles && r.stop_lists);
  // These four flags may be missing and then read as false, unlike the eight that have to be
  // stated.
  EXPECT_FALSE(r.keyboard_shortcuts || r.ftp_connections || r.include_ftp_passwords || r.prompts);
  EXPECT_EQ(value_read<SettingsExportRequest>("[true,false,true,false,true,false,true,false]"), r);
  // The tenth element lands in ftp_connections, so the order of the fields is part of the accepted
  // format. The two flags after it may be left off.
  EXPECT_TRUE(value_read<SettingsExportRequest>(
                  "[true,false,true,false,true,false,true,false,false,true]")
                  .ftp_connections);

  // The table below stores string views, so this text needs a variable of its own. A view of the
  // temporary returned by eight_flags would dangle once the table was built.
  const std::string null_prompts = eight_flags(R"("prompts":null)");
  const std::pair<std::string_view, std::string_view> errors[] = {
      {R"({"statuses":true,"stocks":true,"metadataSets":true,"ruleSettings":true,)"
       R"("csvExportProfiles":true,"trademarkWords":true,"stopLists":true})",
       "missing field `appPrefs`"},
      {null_prompts, "invalid type: null, expected a boolean"},
      {"[true,true,true,true,true,true,true]",
       "invalid length 7, expected struct SettingsExportRequest with 12 elements"},
      {"{}", "missing field `statuses`"},
  };
  // With several fields missing the message names the first in field order, so {} complains about
  // statuses.
  for (const auto& [text, message] : errors)
    EXPECT_EQ(value_error<SettingsExportRequest>(text), message) << text;
}

TEST(SettingsExchange, ImportRequestAndModes) {
  SettingsImportRequest r = value_read<SettingsImportRequest>(R"({"path":"x"})");
  EXPECT_EQ(r.path, "x");
  EXPECT_EQ(r.modes, SettingsImportModeByGroup{});
  EXPECT_EQ(value_read<SettingsImportRequest>(R"(["x"])"), r);

  // Keys are matched by exact case. "Statuses" is therefore skipped as unknown, and the statuses
  // mode stays at its default, Merge, not Skip.
  SettingsImportModeByGroup m = value_read<SettingsImportModeByGroup>(
      R"({"stocks":{"replace":null},"prompts":"skip","Statuses":"skip"})");
  EXPECT_EQ(m.stocks, SettingsImportMode::Replace);
  EXPECT_EQ(m.prompts, SettingsImportMode::Skip);
  EXPECT_EQ(m.statuses, SettingsImportMode::Merge);
  // In array form the first mode belongs to statuses and the second to stocks; the rest keep their
  // defaults.
  EXPECT_EQ(value_read<SettingsImportModeByGroup>(R"(["skip","replace"])").stocks, SettingsImportMode::Replace);

  const std::pair<const char*, const char*> errors[] = {
      {R"({"replace":null,"skip":null})", "invalid value: map, expected map with a single key"},
      {R"("Merge")", "unknown variant `Merge`, expected one of `merge`, `replace`, `skip`"},
      {"null", "invalid type: null, expected string or map"},
  };
  for (const auto& [text, message] : errors) EXPECT_EQ(value_error<SettingsImportMode>(text), message);
  // The modes may be left out but not given as null, because the default applies only to a missing
  // key.
  EXPECT_EQ(value_error<SettingsImportRequest>(R"({"path":"x","modes":null})"),
            "invalid type: null, expected struct SettingsImportModeByGroup");
  EXPECT_EQ(value_error<SettingsImportRequest>(R"({"modes":{}})"), "missing field `path`");
}

TEST(SettingsExchange, ResultWriting) {
  SettingsImportSummary s;
  s.source_format = "quillet-settings";
  s.imported.push_back({"stopLists", 1, 2, {"w"}, std::nullopt});
  s.skipped.push_back({"keyboardShortcuts", "settingsImport.skip.hotkeys", std::nullopt});
  // Empty optionals are not all treated alike: the unset source version is written as null, while
  // the unset FTP result, the unset count and the empty list of raw CSV formats leave no key at
  // all.
  EXPECT_EQ(json::to_json(s),
            R"({"sourceFormat":"quillet-settings","sourceVersion":null,)"
            R"("imported":[{"group":"stopLists","added":1,"updated":2,"warnings":["w"]}],)"
            R"("skipped":[{"group":"keyboardShortcuts","reason":"settingsImport.skip.hotkeys"}]})");

  // The same summary is filled in further, so the text below differs from the one above by the new
  // format and version and by the keys that now have something to show.
  s.source_format = "ims-settings";
  s.source_version = "7";
  s.imported[0].ftp = FtpExchangeResult{1, 0, 2, 1, {{"T", "quillet:ftpExchangeInvalid"}}};
  s.skipped[0].count = 3;
  // The raw format is held as a JSON value, and its members are written back unchanged without a
  // record type of their own.
  s.raw_csv_formats.push_back(*json::parse_json_value(R"({"name":"x","cols":[1]})"));
  SettingsImportDetection d{"ims-settings", s};
  EXPECT_EQ(json::to_json(d),
            R"({"format":"ims-settings","preview":{"sourceFormat":"ims-settings","sourceVersion":"7",)"
            R"("imported":[{"group":"stopLists","added":1,"updated":2,"warnings":["w"],)"
            R"("ftp":{"added":1,"updated":0,"skipped":2,"unlinked":1,)"
            R"("failed":[{"title":"T","error":"quillet:ftpExchangeInvalid"}]}}],)"
            R"("skipped":[{"group":"keyboardShortcuts","reason":"settingsImport.skip.hotkeys","count":3}],)"
            R"("rawCsvFormats":[{"name":"x","cols":[1]}]}})");
}

TEST(SettingsExchange, PortableProfileAndFtpConnectionsFile) {
  // Members are filled by position. The empty host key in seventh place is written as null, but
  // the empty optional in ninth place, after the user name, adds no key to the text.
  PortableProfile p{"p1", "T", models::TransferProtocol::FtpsExplicit, "h", 21, "up", std::nullopt,
                    "user", std::nullopt, PortableAccount{"a", "d", "L", std::nullopt}};
  EXPECT_EQ(json::to_json(p),
            R"({"id":"p1","title":"T","protocol":"ftps-explicit","host":"h","port":21,"remoteDirectory":"up",)"
            R"("hostKeySha256":null,"username":"user",)"
            R"("linkedAccount":{"id":"a","destinationId":"d","label":"L","externalIdentifier":null}})");

  // The file is in array form and its profile in object form, which shows that the two can be
  // mixed. The unknown key x is skipped, and the missing remote directory reads as an empty
  // string.
  auto file = json::from_value<FtpV1>(*json::parse_json_value(
      R"([1,"e",[{"id":"p","title":"T","protocol":"sftp","host":"h","port":22,"hostKeySha256":null,"x":1}]])"));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->profiles[0].remote_directory, "");
  EXPECT_EQ(file->profiles[0].host_key_sha256, std::nullopt);
  // Only the refusal is checked here, not the message. The cases are a profile array that stops
  // after the port, port 65536, which is one above the 16-bit limit of 65535, a protocol name in
  // the wrong case, and a file without exportedAt.
  for (const char* bad : {R"({"formatVersion":1,"exportedAt":"e","profiles":[["p","T","ftp","h",21]]})",
                          R"({"formatVersion":1,"exportedAt":"e","profiles":[{"id":"p","title":"T",)"
                          R"("protocol":"ftp","host":"h","port":65536}]})",
                          R"({"formatVersion":1,"exportedAt":"e","profiles":[{"id":"p","title":"T",)"
                          R"("protocol":"Ftp","host":"h","port":21}]})",
                          R"({"formatVersion":1,"profiles":[]})"})
    EXPECT_FALSE(json::from_value<FtpV1>(*json::parse_json_value(bad))) << bad;
}

}  // namespace
}  // namespace quillet
