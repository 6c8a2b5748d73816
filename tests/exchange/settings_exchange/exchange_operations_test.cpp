/*
 * Fills one profile with settings, exports them to a JSON bundle, imports that into a second
 * profile and reads the result back from its catalog, settings and secrets. The fixture's own
 * services() and pool() are the source, and OtherProfile is the target. The target's account is
 * inserted before the first import, because the import settles the link between profile and
 * account; the second import of the same file depends on what the first one left. The other test
 * covers a bundle with no groups, the detection of formats and unreadable input.
 */
#include "exchange/settings_exchange/exchange_operations.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "db/destination_accounts/account_integrations.h"
#include "db/repository/definitions.h"
#include "lib/json/codec.h"
#include "ai/prompt_library/prompt_library.h"
#include "settings/settings_store.h"
#include "exchange/settings_exchange/exchange_test_support.h"
#include "support/process_gone.h"

namespace quillet::exchange::settings_exchange {
namespace {

using testing::ok;

// A second profile with its own catalog, settings and secrets.
struct OtherProfile {
  // Declared before services so that it is destroyed after it: services is built on this path.
  test::TempDir dir;
  std::unique_ptr<Services> services;
  // The checks here are EXPECT, since a fatal ASSERT returns from its function and cannot be used
  // in a constructor.
  OtherProfile() {
    const auto catalog = dir / "data" / "quillet.db";
    std::filesystem::create_directories(catalog.parent_path());
    db::testing::make_catalog(catalog, 6);
    EXPECT_TRUE(db::open_catalog(catalog).ok());
    services = std::make_unique<Services>(ProfileLayout(dir.path()));
  }
};

class ExchangeOperations : public testing::ExchangeFixture {};

TEST_F(ExchangeOperations, EveryGroupTravelsToAnotherProfile) {
  // The source profile: something in every group.
  models::StatusDefinition status;
  status.name = "checked";
  status.title = "Checked";
  ok(db::upsert_status_definition(pool(), {status}));
  models::StockDefinition stock;
  stock.name = "mystock";
  stock.title = "My stock";
  stock.current_subject = "mystock";
  stock.additional_props_values = json::Object{};
  stock.stock_policy_overrides.transfer = StockTransferPolicyOverrides{FilenameMode::Preserve};
  ok(db::replace_definition_settings(pool(), {stock}, {models::MetadataSetDefinition{"set1", "Set", "#112233"}},
                                     std::string("rule")));
  ok(services().settings().update([](AppSettings& s) {
    // A copy of the first profile fills the fields not set here. This needs settings that already
    // hold at least one CSV profile, as front() on an empty list is undefined.
    CsvExportProfile csv = s.csv_export_profiles.front();
    csv.id = "c1";
    csv.name = "Mine";
    csv.built_in = false;
    s.csv_export_profiles.push_back(csv);
    s.trademark_words = {"Brand"};
    s.stop_lists = {StopList{"s1", "Stop", {"a"}}};
    s.keyboard_shortcuts = {{"app.save", {"Mod+KeyS"}}};
    s.import_ignore_extensions = true;
    return ok_status();
  }));
  ok(ai::prompt_library::import_prompt_library(
      services(), {PortablePromptSlot{"getty.final", {PromptVariant{"v1", "Mine", "Final words", "t"}}, "v1"}}, false,
      true));
  add_account("a1", "shutterstock", "Main", "contributor-7");
  add_profile("p1", "user", "secret", "a1");

  const auto file = dir_ / "bundle.json";
  // All twelve switches are on, the one for passwords included. The import below reports eleven
  // groups, because passwords travel inside ftpConnections and are no group of their own.
  SettingsExportRequest request{true, true, true, true, true, true, true, true, true, true, true, true};
  ok(export_settings_bundle_to_file(services(), request, file));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits. 0600 is read and
  // write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the bundle carries passwords";
  const std::string text = test::read_text(file);
  EXPECT_TRUE(text.starts_with("{\n  \"format\": \"quillet-settings\",\n  \"formatVersion\": 4,")) << text;
  EXPECT_FALSE(text.ends_with("\n"));

  OtherProfile target;
  Services& other = *target.services;
  // This account shares the agency and external identifier with a1 of the source, but neither id
  // nor label. The imported profile p1 can therefore reach it by the identifier alone, and its
  // link must end at b1 instead of a1.
  models::StockAccount local;
  local.id = "b1";
  local.destination_id = "shutterstock";
  local.label = "Renamed";
  local.external_identifier = "contributor-7";
  local.created_at_utc = local.updated_at_utc = "t";
  ok(db::insert_stock_account(other.catalog(), local));

  auto summary = ok(import_native_settings_bundle(other, SettingsImportRequest{file.string(), {}}));
  EXPECT_EQ(summary.source_format, "quillet-settings");
  EXPECT_EQ(summary.source_version, "4");
  std::vector<std::string> handled;
  for (const auto& r : summary.imported) handled.push_back(r.group);
  EXPECT_EQ(handled, (std::vector<std::string>{"statuses", "stocks", "metadataSets", "ruleSettings",
                                               "csvExportProfiles", "trademarkWords", "stopLists",
                                               "keyboardShortcuts", "appPrefs", "prompts", "ftpConnections"}));
  // ftpConnections is last in the order checked above, so back() is the entry that carries the ftp
  // counts. Zero unlinked means that the account of p1 was matched.
  EXPECT_EQ(json::to_json(*summary.imported.back().ftp),
            R"({"added":1,"updated":0,"skipped":0,"unlinked":0,"failed":[]})");

  bool found = false;
  for (const auto& s : ok(db::list_status_definitions(other.catalog()))) found = found || s.name == "checked";
  EXPECT_TRUE(found);
  // Stays empty if mystock did not arrive, and then the comparison below fails too.
  std::optional<StockPolicyOverrides> overrides;
  for (const auto& s : ok(db::get_stock_definitions(other.catalog())))
    if (s.name == "mystock") overrides = s.stock_policy_overrides;
  EXPECT_EQ(overrides, stock.stock_policy_overrides);
  EXPECT_EQ(ok(db::get_metadata_set_definitions(other.catalog())).back().name, "set1");
  EXPECT_EQ(ok(db::load_rule_setting(other.catalog(), "readiness")), "rule");
  AppSettings s = ok(other.settings().load());
  auto has = [](const auto& list, const auto& pred) { return std::any_of(list.begin(), list.end(), pred); };
  EXPECT_TRUE(has(s.csv_export_profiles, [](const CsvExportProfile& p) { return p.id == "c1"; }));
  EXPECT_TRUE(has(s.trademark_words, [](const std::string& w) { return w == "Brand"; }));
  EXPECT_EQ(s.stop_lists.back().id, "s1");
  EXPECT_EQ(s.keyboard_shortcuts.at("app.save"), std::vector<std::string>{"Mod+KeyS"});
  EXPECT_TRUE(s.import_ignore_extensions);
  auto prompts = ok(ai::prompt_library::export_prompt_library(other));
  EXPECT_EQ(prompts[3].slot, "getty.final");
  EXPECT_EQ(prompts[3].active_id, "v1");
  auto login = automation_secrets::read_host_transfer_credentials(automation_secrets::secret_store(other), "p1");
  ASSERT_TRUE(login) << login.error();
  EXPECT_EQ(login->password, "secret");
  EXPECT_EQ(ok(db::find_profile_account_id(other.catalog(), "p1")), "b1");

  // A second merge finds everything in place.
  auto again = ok(import_native_settings_bundle(other, SettingsImportRequest{file.string(), {}}));
  EXPECT_EQ(again.imported[0].added, 0u);
  // Statuses already present count as updated, and the expected number is the source's whole list,
  // not just the one status added above. Connection profiles differ: in a merge a known one counts
  // as skipped.
  EXPECT_EQ(again.imported[0].updated, ok(db::list_status_definitions(pool())).size());
  EXPECT_EQ(json::to_json(*again.imported.back().ftp),
            R"({"added":0,"updated":0,"skipped":1,"unlinked":0,"failed":[]})");
}

TEST_F(ExchangeOperations, ExportWithoutGroupsAndDetectionOfItsOwnFile) {
  const auto file = dir_ / "empty.json";
  SettingsExportRequest request;
  request.include_ftp_passwords = true;  // without ftpConnections it changes nothing
  // What a killed export of the same file left beside it goes.
  const auto left = dir_ / ("empty.json." + std::to_string(test::ended_process_id()) + ".1.tmp");
  test::write_text(left, "{");
  ok(export_settings_bundle_to_file(services(), request, file));
  EXPECT_FALSE(std::filesystem::exists(left));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask covers reading by group and by others, and either bit is enough, because the exact
  // mode depends on the umask of the test run.
  EXPECT_NE(st.st_mode & 0044, 0u) << "no passwords: the usual mode";
  EXPECT_TRUE(test::read_text(file).ends_with("\"groups\": {}\n}"));
  auto detected = ok(detect_settings_import_format(services(), file));
  EXPECT_EQ(json::to_json(detected),
            R"({"format":"quillet-settings","preview":{"sourceFormat":"quillet-settings","sourceVersion":"4",)"
            R"("imported":[],"skipped":[]}})");

  // Neither 0xFF nor 0xFE can occur in UTF-8. Detection answers that the format is unknown,
  // whereas the import reports a read error with the reason after the bar.
  test::write_text(file, "\xff\xfe{}");
  EXPECT_EQ(detect_settings_import_format(services(), file).error(), "quillet:settingsImportUnknownFormat");
  EXPECT_EQ(import_native_settings_bundle(services(), SettingsImportRequest{file.string(), {}}).error(),
            "quillet:settingsImportRead|stream did not contain valid UTF-8");
  // These three bytes are valid UTF-8 and start like a ZIP archive that breaks off, so detection
  // gives a read error here instead of an unknown format.
  test::write_text(file, std::string("PK\x03", 3));
  EXPECT_EQ(detect_settings_import_format(services(), file).error(), "quillet:settingsImportRead");
}

}  // namespace
}  // namespace quillet::exchange::settings_exchange
