/*
 * Applies groups of imported settings to a real database and settings file, then compares both the
 * reported counts and what was stored. Statuses, stocks, rules and FTP connections are checked in
 * the database; word lists, stop lists, shortcuts and preferences in settings.json. The same call
 * serves as a preview when told not to apply, and a further flag tells the program's own files
 * from archives. Groups may merge, replace or be skipped, each on its own.
 */
#include "exchange/settings_exchange/settings_import.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "db/repository/definitions.h"
#include "lib/json/codec.h"
#include "platform/test_support.h"
#include "settings/settings_store.h"
#include "exchange/settings_exchange/exchange_test_support.h"

namespace quillet::exchange::settings_exchange {
namespace {

using testing::ok;
using Mode = SettingsImportMode;

// Comparing JSON text checks group order, counts, warnings and the optional ftp part in one
// assertion.
std::string results_json(const std::vector<SettingsImportGroupResult>& results) { return json::to_json(results); }

class SettingsImport : public testing::ExchangeFixture {
 protected:
  // By default this writes, and treats the groups as coming from the program's own format; no mode
  // is set for any group.
  std::vector<SettingsImportGroupResult> run(const SettingsExportGroups& groups, SettingsImportModeByGroup modes = {},
                                             bool apply = true, bool own_format = true) {
    return ok(apply_settings_import(services(), groups, modes, apply, own_format));
  }
  // Compares the exact spelling, so a test can tell whether a stored name kept its letter case.
  std::optional<models::StatusDefinition> status(const std::string& name) {
    for (auto& s : ok(db::list_status_definitions(pool())))
      if (s.name == name) return s;
    return std::nullopt;
  }
  std::optional<models::StockDefinition> stock(const std::string& name) {
    for (auto& s : ok(db::get_stock_definitions(pool())))
      if (s.name == name) return s;
    return std::nullopt;
  }
  static models::StatusDefinition status_named(std::string name, std::string title) {
    models::StatusDefinition s;
    s.name = std::move(name);
    s.title = std::move(title);
    // Both flags are set so that a test can show an import does not give them to a new status.
    s.is_system = true;
    s.is_computed = true;
    return s;
  }
  static models::StockDefinition stock_named(std::string name, std::optional<std::string> icon, int64_t min_bytes) {
    models::StockDefinition s;
    s.name = std::move(name);
    // Built from s.name, because the parameter has already been moved from.
    s.title = "Stock " + s.name;
    s.current_subject = s.name;
    s.icon = std::move(icon);
    s.additional_props_values = json::Object{};
    StockFileKindPolicyOverrides photo;
    // The photo size limit is the one override that is set; tests read it back to see whose
    // overrides were stored.
    photo.min_file_bytes = ThreeState<int64_t>::of(min_bytes);
    s.stock_policy_overrides.file = StockFilePolicyOverrides{};
    s.stock_policy_overrides.file->photo = photo;
    return s;
  }
};

TEST_F(SettingsImport, StatusesMatchByLowerCasedNameAndKeepTheirKind) {
  models::StatusDefinition approved = status_named("approved", "Old");
  approved.marker_group = "old-group";
  ok(db::upsert_status_definition(pool(), {approved}));

  SettingsExportGroups groups;
  // Approved matches the stored approved and is an update. Fresh is new, and FRESH then matches
  // the Fresh of this same import, a second update: 1 added, 2 updated.
  groups.statuses = {status_named("Approved", "New"), status_named("Fresh", "F1"), status_named("FRESH", "F2")};
  EXPECT_EQ(results_json(run(groups)), R"([{"group":"statuses","added":1,"updated":2,"warnings":[]}])");
  auto kept = status("approved");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->title, "New");
  EXPECT_EQ(kept->marker_group, std::nullopt) << "an optional text left out clears the current one";
  EXPECT_TRUE(kept->is_system);
  // The stored spelling stays; the import does not rename the row.
  EXPECT_FALSE(status("Approved"));
  auto fresh = status("Fresh");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->title, "F2");
  // The file claimed both flags, yet a status the import creates gets neither.
  EXPECT_FALSE(fresh->is_system || fresh->is_computed);
}

TEST_F(SettingsImport, StocksTakeOverridesOnlyFromOwnFilesAndRulesMayBeCleared) {
  SettingsExportGroups first;
  first.stocks = {stock_named("MyStock", "icon", 10)};
  first.rule_settings = models::RuleSettings{"rule text"};
  EXPECT_EQ(results_json(run(first)), R"([{"group":"stocks","added":1,"updated":0,"warnings":[]},)"
                                      R"({"group":"ruleSettings","added":0,"updated":1,"warnings":[]}])");
  EXPECT_EQ(ok(db::load_rule_setting(pool(), "readiness")), "rule text");

  SettingsExportGroups archive;
  // Another letter case still finds MyStock. The value 99 differs from the stored 10 to show which
  // overrides survive.
  archive.stocks = {stock_named("mystock", std::nullopt, 99)};
  archive.rule_settings = models::RuleSettings{std::nullopt};
  // The absent rule text clears the stored one, although the result reports 0 updated.
  EXPECT_EQ(results_json(run(archive, {}, true, false)),
            R"([{"group":"stocks","added":0,"updated":1,"warnings":[]},)"
            R"({"group":"ruleSettings","added":0,"updated":0,"warnings":[]}])");
  auto after = stock("MyStock");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->icon, std::nullopt) << "an absent icon clears it";
  EXPECT_EQ(after->stock_policy_overrides.file->photo->min_file_bytes.value, 10) << "an archive keeps the overrides";
  EXPECT_EQ(ok(db::load_rule_setting(pool(), "readiness")), std::nullopt);

  // The same groups taken as the program's own format do replace the overrides.
  run(archive);
  EXPECT_EQ(stock("MyStock")->stock_policy_overrides.file->photo->min_file_bytes.value, 99);
}

TEST_F(SettingsImport, SettingsFileGroupsMergeOrReplace) {
  ok(services().settings().update([](AppSettings& s) {
    s.trademark_words = {"Alpha"};
    s.stop_lists = {StopList{"s1", "Old", {"x"}}};
    s.keyboard_shortcuts = {{"app.save", {"Mod+KeyS"}}};
    return ok_status();
  }));
  SettingsExportGroups groups;
  // Words match without regard to case: ALPHA is already there as Alpha, Beta is new and beta
  // repeats it, so 1 is added.
  groups.trademark_words = {"ALPHA", "Beta", "beta"};
  // s1 is an update. Both lists with id n count as added, giving 2, although only one of them is
  // stored.
  groups.stop_lists = {StopList{"s1", "Changed", {}}, StopList{"n", "A", {}}, StopList{"n", "B", {}}};
  groups.keyboard_shortcuts = {{{"app.save", {"Mod+KeyX"}}, {"bad id!", {"Mod+KeyA"}}}};
  groups.app_prefs = SettingsExportAppPrefs{CsvMergeMode::AppendEnd, true, SidecarPersistenceMode::Dual};

  const std::string expected =
      R"([{"group":"trademarkWords","added":1,"updated":0,"warnings":[]},)"
      R"({"group":"stopLists","added":2,"updated":1,"warnings":[]},)"
      R"({"group":"keyboardShortcuts","added":1,"updated":0,"warnings":[]},)"
      R"({"group":"appPrefs","added":0,"updated":1,"warnings":[]}])";
  // The raw text of the file is kept, so even a rewrite with equal settings but different bytes
  // would show.
  const std::string before = test::read_text(services().profile().root() / "settings.json");
  EXPECT_EQ(results_json(run(groups, {}, false)), expected);
  EXPECT_EQ(test::read_text(services().profile().root() / "settings.json"), before) << "a preview writes nothing";

  // The preview changed nothing, so applying the same groups must report the same counts.
  EXPECT_EQ(results_json(run(groups)), expected);
  AppSettings s = ok(services().settings().load());
  // A merge keeps the spelling that was already stored.
  EXPECT_EQ(s.trademark_words, (std::vector<std::string>{"Alpha", "Beta"}));
  ASSERT_EQ(s.stop_lists.size(), 2u);
  EXPECT_EQ(s.stop_lists[0].name, "Changed");
  EXPECT_EQ(s.stop_lists[1].name, "B") << "the later of two lists with one new id";
  EXPECT_EQ(s.keyboard_shortcuts.at("app.save"), std::vector<std::string>{"Mod+KeyS"}) << "bound actions stay";
  EXPECT_EQ(s.import_merge_mode, CsvMergeMode::AppendEnd);
  EXPECT_TRUE(s.import_ignore_extensions);

  SettingsImportModeByGroup replace;
  replace.trademark_words = replace.keyboard_shortcuts = Mode::Replace;
  // A skipped group has no entry at all in the results, not one with zero counts.
  replace.stop_lists = replace.app_prefs = Mode::Skip;
  EXPECT_EQ(results_json(run(groups, replace)),
            R"([{"group":"trademarkWords","added":3,"updated":0,"warnings":[]},)"
            R"({"group":"keyboardShortcuts","added":1,"updated":0,"warnings":[]}])");
  s = ok(services().settings().load());
  // Counted as given; the settings file keeps each word once, as it always does.
  EXPECT_EQ(s.trademark_words, (std::vector<std::string>{"ALPHA", "Beta"}));
  // Replacing overwrites the existing binding, which the merge above had left alone.
  EXPECT_EQ(s.keyboard_shortcuts.at("app.save"), std::vector<std::string>{"Mod+KeyX"});
}

TEST_F(SettingsImport, SkippedGroupsAreNeitherTouchedNorReported) {
  SettingsExportGroups groups;
  groups.statuses = {status_named("x", "X")};
  groups.trademark_words = {"w"};
  groups.ftp_connections = {portable("p1")};
  SettingsImportModeByGroup skip;
  skip.statuses = skip.trademark_words = skip.ftp_connections = Mode::Skip;
  EXPECT_TRUE(run(groups, skip).empty());
  EXPECT_FALSE(status("x"));
  // With each given group skipped, the settings file is not even created.
  EXPECT_FALSE(std::filesystem::exists(services().profile().root() / "settings.json"));
}

TEST_F(SettingsImport, FtpPreviewHintsOnceAndImportReportsTheExchange) {
  add_profile("p1");
  SettingsExportGroups groups;
  // p1 exists already, while p2 and p3 are new. The last two name linked accounts a and b, which
  // find no match, yet the preview gives its hint once.
  groups.ftp_connections = {portable("p1", "u"), portable("p2"), portable("p3")};
  (*groups.ftp_connections)[1].linked_account = PortableAccount{"a", "ss", "A", std::nullopt};
  (*groups.ftp_connections)[2].linked_account = PortableAccount{"b", "ss", "B", std::nullopt};
  EXPECT_EQ(results_json(run(groups, {}, false)),
            R"([{"group":"ftpConnections","added":2,"updated":1,"warnings":["ftpExchange.unmatchedHint"]}])");
  // Only the profile added at the start is there, so the preview stored nothing.
  EXPECT_EQ(ok(db::count_host_transfer_profiles(pool())), 1u);
  // The import leaves the existing p1 as it is and counts it as skipped. p2 and p3 are added
  // without their accounts, hence 2 unlinked.
  EXPECT_EQ(results_json(run(groups)),
            R"([{"group":"ftpConnections","added":2,"updated":0,"warnings":[],)"
            R"("ftp":{"added":2,"updated":0,"skipped":1,"unlinked":2,"failed":[]}}])");
}

TEST(SettingsImportMerge, WarningsJoinTheirGroups) {
  std::vector<SettingsImportGroupResult> results{{"stocks", 1, 0, {"w0"}, std::nullopt},
                                                 {"ruleSettings", 0, 1, {}, std::nullopt}};
  // New warnings go after those a group already has. A group without a result, here statuses, is
  // passed over and gets no result of its own.
  merge_group_import_entries(results, {{"stocks", {"w1", "w2"}}, {"statuses", {"dropped"}}});
  EXPECT_EQ(results[0].warnings, (std::vector<std::string>{"w0", "w1", "w2"}));
  EXPECT_TRUE(results[1].warnings.empty());
}

}  // namespace
}  // namespace quillet::exchange::settings_exchange
