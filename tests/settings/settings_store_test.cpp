/*
 * Checks how settings travel between AppSettings and settings.json. SettingsStore::write merges
 * the settings into the document already on disk, load reads and normalises them, and update does
 * both around a callback. read_disk_settings is tested on bare text and falls back member by
 * member, whereas the store returns a coded error for a document it can't accept and leaves that
 * file alone. Many limits apply on reading, so the file may hold values that come back changed.
 */
#include "settings/settings_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/errors.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "platform/test_support.h"
#include "profile/profile_test_support.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// The order in which a new file lists its top-level members. Members missing from an existing file
// are appended in this order too, so the merge test builds its expectation from it.
const std::vector<std::string> kTableOrder = {
    "FormatVersion", "Language", "Theme", "ThumbnailSize", "GridColumns", "RecentFolders",
    "LastFolder", "LastSubfolder", "ImStockerAccountId", "SidecarPersistenceMode", "SortField",
    "SortDirection", "FilterImages", "FilterVideos", "FilterVectors",
    "AutomationSkipExistingMetadata", "WorkspaceScrollPositions", "WorkspaceExpandedFolders",
    "SidebarWidth", "InspectorWidth", "InspectorPreviewHeight", "WindowWidth", "WindowHeight",
    "WindowMaximized", "UiScale", "FtpParallelUploads", "CsvExportProfiles",
    "ActiveCsvExportProfileId", "CsvExportSelectedProfileIds", "ImportMergeMode",
    "ImportIgnoreExtensions", "TrademarkWords", "StopLists", "KeyboardShortcuts", "CollectionOrder",
    "DestinationConnectorOrder", "HostTransferProfileOrder", "DestinationConnectorPreferences",
    "Cloud"};

// Lists the top-level names in document order, which works because the parsed object keeps its
// members in that order. Text that fails to parse is reported and gives an empty list.
std::vector<std::string> keys_of(const std::string& text) {
  auto v = json::parse_json_value(text);
  EXPECT_TRUE(v) << v.error();
  std::vector<std::string> out;
  if (v && v->is_object())
    for (const auto& [k, _] : v->as_object()) out.push_back(k);
  return out;
}

// The store gets an empty environment, so the language of the machine running the tests has no
// influence. The profile folder is not created here; tests rely on it being absent at first.
class SettingsStoreTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path root = tmp / "profile";
  fs::path file = root / "settings.json";
  RealFileIo io;
  SettingsStore store{root, ProgramEnvironment{}, io};

  // Uses EXPECT because ASSERT cannot return from a function with a result. After a failed load it
  // hands back empty settings, so the caller can go on without reading a missing value.
  AppSettings save_and_load(const AppSettings& s) {
    auto st = store.write(s);
    EXPECT_TRUE(st) << st.error();
    auto back = store.load();
    EXPECT_TRUE(back) << back.error();
    return back.value_or(AppSettings{});
  }
};

TEST_F(SettingsStoreTest, FirstSaveCreatesTheFolderAndAllKeysInTableOrder) {
  auto st = store.write(default_app_settings());
  ASSERT_TRUE(st) << st.error();
  std::string text = read_text(file);
  EXPECT_EQ(keys_of(text), kTableOrder);
  // The 22 characters cover the opening brace, the line break, the two-space indent and the first
  // member with its value.
  EXPECT_EQ(text.substr(0, 22), "{\n  \"FormatVersion\": 1");
  EXPECT_NE(text.back(), '\n');
  // Absent values are written as null and not left out, so a new file lists every key.
  for (std::string key : {"LastFolder", "LastSubfolder", "ImStockerAccountId", "WindowWidth", "WindowHeight"})
    EXPECT_NE(text.find("\"" + key + "\": null"), std::string::npos) << key;
  EXPECT_NE(text.find("\"UiScale\": 1.0"), std::string::npos);
  EXPECT_NE(text.find("\"Cloud\": {\n    \"autoCheckAppUpdates\": true,\n    \"autoUpdateConnectors\": true\n  }"),
            std::string::npos);
  EXPECT_NE(text.find("\"StopLists\": []"), std::string::npos);
  EXPECT_NE(text.find("\"KeyboardShortcuts\": {}"), std::string::npos);
}

TEST_F(SettingsStoreTest, SavedSettingsReadBackAsNormalised) {
  // Gives nearly every member a value that reading has to correct, so that one round trip covers
  // the rules together.
  AppSettings s = default_app_settings();
  s.language = "uk";
  s.theme = "Dark";
  // Numbers outside their range move to the nearest bound: thumbnail size 500 becomes 240, 0
  // columns become 1, width 640 becomes 900 and height 20000 becomes 10000.
  s.thumbnail_size = 500;
  s.grid_columns = 0;
  s.ui_scale = 1.1;
  s.window_width = 640;
  s.window_height = 20000;
  s.ftp_parallel_uploads = 0;
  s.recent_folders = {"/photos/a", "/photos/b"};
  s.last_folder = "/photos/b";
  s.last_subfolder = "";
  // "/PHOTOS/B" belongs to the recent "/photos/b" because case is ignored, and its negative
  // position becomes 0. "/elsewhere" is not recent and is dropped.
  s.workspace_scroll_positions = {{"/photos/a", 12.0}, {"/PHOTOS/B", -4.5}, {"/elsewhere", 3.0}};
  s.workspace_expanded_folders = {{"/photos/a", {"/photos/a/x", "/photos/a/x", "/other"}}};
  // After trimming, "sony" repeats "Sony" in another case; the first spelling stays and the empty
  // word goes.
  s.trademark_words = {" Sony ", "sony", "", "Lego"};
  // The first list gets a trimmed id and name and loses "A ", which repeats "a". The second has a
  // blank id, and the third repeats "s1".
  s.stop_lists = {{" s1 ", " Stop ", {"a", "A "}}, {"   ", "no id", {}}, {"s1", "dup", {}}};
  s.keyboard_shortcuts = {{"editor.save", {"Mod+KeyS"}}, {"bad", {"KeyS"}}};
  s.collection_order = {"b", "  ", "a", "b"};
  // "two/three" has a character that is not allowed, and the last "one" repeats the trimmed first
  // entry.
  s.destination_connector_order = {" one ", "two/three", "one"};
  s.destination_connector_preferences = {{" AgencyOne ", "connector.two"}, {"x", "has space"}};
  // No profile has this id, so the active id comes back absent.
  s.active_csv_export_profile_id = "nope";
  s.csv_export_selected_profile_ids = {"default", "missing", "default"};
  s.import_merge_mode = CsvMergeMode::AppendEnd;
  s.cloud.auto_update_connectors = false;

  std::vector<int32_t> limits;
  store.set_ftp_parallel_uploads_listener([&](int32_t n) { limits.push_back(n); });
  AppSettings back = save_and_load(s);
  // Saving and loading together call the listener once, and with the corrected number: 0 has
  // already become 1.
  EXPECT_EQ(limits, (std::vector<int32_t>{1}));

  EXPECT_EQ(back.language, "uk");
  EXPECT_EQ(back.theme, "dark");
  EXPECT_EQ(back.thumbnail_size, 240);
  EXPECT_EQ(back.grid_columns, 1);
  EXPECT_DOUBLE_EQ(back.ui_scale, 1.1);
  EXPECT_EQ(back.window_width, 900);
  EXPECT_EQ(back.window_height, 10000);
  EXPECT_EQ(back.ftp_parallel_uploads, 1);
  EXPECT_EQ(back.recent_folders, s.recent_folders);
  EXPECT_EQ(back.last_folder, "/photos/b");
  // An empty text stays apart from an absent value.
  EXPECT_EQ(back.last_subfolder, "");
  EXPECT_EQ(back.workspace_scroll_positions,
            (std::map<std::string, double>{{"/photos/a", 12.0}, {"/PHOTOS/B", 0.0}}));
  EXPECT_EQ(back.workspace_expanded_folders,
            (std::map<std::string, std::vector<std::string>>{{"/photos/a", {"/photos/a/x"}}}));
  EXPECT_EQ(back.trademark_words, (std::vector<std::string>{"Sony", "Lego"}));
  ASSERT_EQ(back.stop_lists.size(), 1u);
  EXPECT_EQ(back.stop_lists[0], (StopList{"s1", "Stop", {"a"}}));
  EXPECT_EQ(back.keyboard_shortcuts,
            (std::map<std::string, std::vector<std::string>>{{"editor.save", {"Mod+KeyS"}}}));
  EXPECT_EQ(back.collection_order, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(back.destination_connector_order, (std::vector<std::string>{"one"}));
  EXPECT_EQ(back.destination_connector_preferences,
            (std::map<std::string, std::string>{{"agencyone", "connector.two"}}));
  EXPECT_FALSE(back.active_csv_export_profile_id);
  EXPECT_EQ(back.csv_export_selected_profile_ids, (std::vector<std::string>{"default"}));
  EXPECT_EQ(back.import_merge_mode, CsvMergeMode::AppendEnd);
  EXPECT_EQ(back.cloud, (CloudSettings{true, false}));
  EXPECT_EQ(back.csv_export_profiles, default_app_settings().csv_export_profiles);

  // Floats keep their fraction in the file.
  std::string text = read_text(file);
  EXPECT_NE(text.find("\"/photos/a\": 12.0"), std::string::npos) << text;
  EXPECT_NE(text.find("\"UiScale\": 1.1"), std::string::npos);

  // Saving what was read changes nothing more.
  AppSettings again = save_and_load(back);
  // Normalised settings must survive another round trip unchanged; otherwise each save would alter
  // them a little more.
  EXPECT_EQ(again, back);
}

TEST_F(SettingsStoreTest, AccountBindingAndSidecarModeAreWrittenButNotReadBack) {
  AppSettings s = default_app_settings();
  s.imstocker_account_id = "acc-1";
  s.sidecar_persistence_mode = SidecarPersistenceMode::Dual;
  AppSettings back = save_and_load(s);
  std::string text = read_text(file);
  EXPECT_NE(text.find("\"ImStockerAccountId\": \"acc-1\""), std::string::npos);
  EXPECT_NE(text.find("\"SidecarPersistenceMode\": \"dual\""), std::string::npos);
  // Both values are in the file, yet reading gives the defaults: no account, and the Quillet mode
  // in place of dual.
  EXPECT_FALSE(back.imstocker_account_id);
  EXPECT_EQ(back.sidecar_persistence_mode, SidecarPersistenceMode::Quillet);
}

TEST_F(SettingsStoreTest, UnknownMembersKeepTheirPlacesAndMissingOnesAreAppended) {
  // The document mixes an unknown member, known ones out of table order, and both spellings of
  // "Cloud".
  write_text(file, R"({"Zeta":{"deep":[1,2]},"Language":"ru","cloud":{"autoCheckAppUpdates":false},)"
                   R"("Cloud":{"autoCheckAppUpdates":true},"FormatVersion":1})");
  AppSettings s = *store.load();
  EXPECT_EQ(s.language, "ru");
  EXPECT_TRUE(s.cloud.auto_check_app_updates);  // the PascalCase member wins
  s.cloud.auto_update_connectors = false;
  ASSERT_TRUE(store.write(s));

  // Members already present keep their places, even FormatVersion at the end; the others follow in
  // table order.
  std::vector<std::string> expected = {"Zeta", "Language", "cloud", "Cloud", "FormatVersion"};
  for (const auto& k : kTableOrder)
    if (k != "Language" && k != "Cloud" && k != "FormatVersion") expected.push_back(k);
  std::string text = read_text(file);
  EXPECT_EQ(keys_of(text), expected);
  auto doc = *json::parse_json_value(text);
  // Compact text compares the value alone, whatever indentation the file uses.
  EXPECT_EQ(json::write_compact(*doc.find("Zeta")), R"({"deep":[1,2]})");
  // With "Cloud" present, the lower-case member is carried along untouched like an unknown one.
  // Only "Cloud" receives the changed flag.
  EXPECT_EQ(json::write_compact(*doc.find("cloud")), R"({"autoCheckAppUpdates":false})");
  EXPECT_EQ(json::write_compact(*doc.find("Cloud")),
            R"({"autoCheckAppUpdates":true,"autoUpdateConnectors":false})");
}

TEST_F(SettingsStoreTest, ADocumentThatCannotBeReadIsNeverOverwritten) {
  // A version above the supported one is told apart from a document whose form is wrong. The text
  // "1" counts as wrong form, because the version must be a number.
  struct Case {
    std::string content, code;
  } cases[] = {
      {"not json at all", "profileUpgrade"},
      {"[1]", "profileUpgrade"},
      {R"({"FormatVersion":2,"Language":"en"})", "profileNewer"},
      {R"({"FormatVersion":"1"})", "profileUpgrade"},
  };
  for (const Case& c : cases) {
    write_text(file, c.content);
    // Writing reads the existing document first, since it has to merge into it, and so fails with
    // the same code as loading.
    auto st = store.write(default_app_settings());
    ASSERT_FALSE(st) << c.content;
    EXPECT_EQ(coded_error_code(st.error()), c.code);
    EXPECT_EQ(read_text(file), c.content);
    auto load = store.load();
    ASSERT_FALSE(load);
    EXPECT_EQ(coded_error_code(load.error()), c.code);
  }
}

TEST_F(SettingsStoreTest, ReadingErrors) {
  // A byte that is not valid UTF-8 is a reading error, not a format error.
  write_text(file, "{\"Language\":\"\xff\"}");
  EXPECT_EQ(coded_error_code(store.load().error()), "settingsRead");
  // A byte order mark is valid UTF-8, so the text is read, but the document is then not accepted.
  write_text(file, "\xEF\xBB\xBF{}");
  EXPECT_EQ(coded_error_code(store.load().error()), "profileUpgrade");
  // The file must go first, because a directory cannot be created where a file exists.
  fs::remove(file);
  fs::create_directories(file);  // a folder in its place
  EXPECT_EQ(coded_error_code(store.load().error()), "settingsRead");
}

TEST_F(SettingsStoreTest, MissingFileGivesDefaultsInThePlatformLanguage) {
  // LANGUAGE is asked before LC_ALL, and LC_ALL before LANG. Only the leading language part
  // counts: "uk:en" gives "uk" and "en-US" gives "en". A language without support, such as "pt",
  // gives "en".
  struct Case {
    std::optional<std::string> language, lc_all, lang;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::nullopt, "ru_RU.UTF-8", "ru"},
      {std::nullopt, std::nullopt, "pt_BR.UTF-8", "en"},
      {"uk:en", std::nullopt, "ru_RU.UTF-8", "uk"},
      {std::nullopt, "en-US", "uk_UA", "en"},
      {std::nullopt, std::nullopt, std::nullopt, "en"},
      {std::nullopt, std::nullopt, "C", "en"},
      {"", std::nullopt, "uk_UA", "uk"},  // set but empty: the next one counts
  };
  for (const Case& c : cases) {
    ProgramEnvironment environment;
    // The first pair is written with its type, which settles the element type for the other two.
    // Unset values are left out of the environment, which differs from setting them to an empty
    // text.
    for (auto [name, value] : {std::pair{"LANGUAGE", c.language}, {"LC_ALL", c.lc_all}, {"LANG", c.lang}})
      if (value) environment.variables[name] = *value;
    SettingsStore fresh{root, environment, io};
    auto s = fresh.load();
    ASSERT_TRUE(s) << s.error();
    AppSettings expected = default_app_settings();
    expected.language = c.expected;
    // Apart from the language, the settings must equal the plain defaults.
    EXPECT_EQ(*s, expected);
  }
  // Loading a missing file must not create anything, not even the profile folder.
  EXPECT_FALSE(fs::exists(root));
}

TEST(ReadDiskSettings, TolerantReading) {
  AppSettings d = default_app_settings();
  // An object without this member means that no profile is active, whereas text that is not JSON
  // gives the full defaults with "default" active. The next lines even out this one difference
  // before comparing.
  EXPECT_EQ(read_disk_settings("{}").active_csv_export_profile_id, std::nullopt);
  AppSettings empty = read_disk_settings("{}");
  empty.active_csv_export_profile_id = "default";
  EXPECT_EQ(empty, d);
  EXPECT_EQ(read_disk_settings("not json"), d);

  // Wraps the given members in braces, so each check shows only the members it is about.
  auto read = [](const std::string& body) { return read_disk_settings("{" + body + "}"); };
  // The PascalCase name wins wherever it stands in the object, and the camelCase name serves when
  // it is absent.
  EXPECT_EQ(read(R"("language":"uk","Language":"ru")").language, "ru");
  EXPECT_EQ(read(R"("language":"uk")").language, "uk");
  // The fallback depends on presence and not on validity: a wrong type under "Language" gives the
  // default "en", and "uk" is not consulted.
  EXPECT_EQ(read(R"("Language":5,"language":"uk")").language, "en");
  EXPECT_EQ(read(R"("Language":"RU")").language, "en");
  // Theme values are accepted in any case and stored in lower case; language and sort field values
  // must match exactly.
  EXPECT_EQ(read(R"("Theme":"LIGHT")").theme, "light");
  EXPECT_EQ(read(R"("theme":"sepia")").theme, "system");
  EXPECT_EQ(read(R"("SortField":"keywordCount")").sort_field, "keywordCount");
  EXPECT_EQ(read(R"("SortField":"keywordcount")").sort_field, "name");
  EXPECT_EQ(read(R"("sortDirection":"desc")").sort_direction, "desc");
  // The camelCase name is not read for this member, so 5 has no effect and the default 2 remains.
  EXPECT_EQ(read(R"("ftpParallelUploads":5)").ftp_parallel_uploads, 2);

  // Only whole numbers written without fraction or exponent count, so 200.0 and 2e2 give the
  // default 150. A number that fits 32 bits is brought into 96 to 240, as with 95 and -2147483648.
  // 5000000000 does not fit and gives the default instead of 240.
  struct Size {
    std::string body;
    int32_t thumbnail;
  } sizes[] = {{R"("ThumbnailSize":95)", 96},         {R"("ThumbnailSize":120.5)", 150},
               {R"("ThumbnailSize":200.0)", 150},     {R"("ThumbnailSize":2e2)", 150},
               {R"("ThumbnailSize":5000)", 240},      {R"("ThumbnailSize":5000000000)", 150},
               {R"("thumbnailSize":-2147483648)", 96}, {R"("ThumbnailSize":"200")", 150}};
  for (const Size& c : sizes) EXPECT_EQ(read(c.body).thumbnail_size, c.thumbnail) << c.body;
  EXPECT_EQ(read(R"("GridColumns":-3)").grid_columns, 1);
  EXPECT_EQ(read(R"("SidebarWidth":1000)").sidebar_width, 420);
  EXPECT_EQ(read(R"("InspectorWidth":1)").inspector_width, 280);
  EXPECT_EQ(read(R"("InspectorPreviewHeight":901)").inspector_preview_height, 900);

  // Here the number may exceed 32 bits: 4000000000 is lowered to 10. 18446744073709551615 is
  // beyond a signed 64-bit integer and gives the default 2, as does 3.0.
  struct Ftp {
    std::string body;
    int32_t n;
  } ftps[] = {{R"("FtpParallelUploads":-7)", 1},
              {R"("FtpParallelUploads":4000000000)", 10},
              {R"("FtpParallelUploads":18446744073709551615)", 2},
              {R"("FtpParallelUploads":3.0)", 2},
              {R"("FtpParallelUploads":4)", 4}};
  for (const Ftp& c : ftps) EXPECT_EQ(read(c.body).ftp_parallel_uploads, c.n) << c.body;

  // The scale accepts whole numbers as well as fractions and has an upper bound of 1.25. Text is
  // not converted and gives 1.0.
  EXPECT_DOUBLE_EQ(read(R"("UiScale":2)").ui_scale, 1.25);
  EXPECT_DOUBLE_EQ(read(R"("UiScale":"1.1")").ui_scale, 1.0);
  EXPECT_DOUBLE_EQ(read(R"("uiScale":0.9)").ui_scale, 0.9);
  EXPECT_EQ(read(R"("WindowWidth":640)").window_width, 900);
  // Null means no stored width and is not raised to the minimum of 900.
  EXPECT_EQ(read(R"("WindowWidth":null)").window_width, std::nullopt);
  EXPECT_EQ(read(R"("windowHeight":700)").window_height, 700);

  // Only JSON true and false are taken. 0 and "false" leave the filter at its default true, and 1
  // leaves the maximized flag at false.
  EXPECT_TRUE(read(R"("FilterImages":0)").filter_images);
  EXPECT_TRUE(read(R"("FilterImages":"false")").filter_images);
  EXPECT_FALSE(read(R"("FilterVideos":false)").filter_videos);
  EXPECT_FALSE(read(R"("WindowMaximized":1)").window_maximized);
  EXPECT_TRUE(read(R"("importIgnoreExtensions":true)").import_ignore_extensions);
  EXPECT_EQ(read(R"("ImportMergeMode":"fillEmpty")").import_merge_mode, CsvMergeMode::FillEmpty);
  EXPECT_EQ(read(R"("ImportMergeMode":"FillEmpty")").import_merge_mode, CsvMergeMode::ReplaceAll);

  // An empty text is a value of its own, whereas a number makes the folder absent. The spelling is
  // chosen per member, so both kinds may occur in one document.
  EXPECT_EQ(read(R"("LastFolder":"","lastSubfolder":"/x")").last_folder, "");
  EXPECT_EQ(read(R"("LastFolder":"","lastSubfolder":"/x")").last_subfolder, "/x");
  EXPECT_EQ(read(R"("LastFolder":7)").last_folder, std::nullopt);
  AppSettings bound = read(R"("ImStockerAccountId":"acc","SidecarPersistenceMode":"dual")");
  EXPECT_EQ(bound.imstocker_account_id, std::nullopt);
  EXPECT_EQ(bound.sidecar_persistence_mode, SidecarPersistenceMode::Quillet);

  // Strict lists: one bad element rejects the whole list.
  EXPECT_EQ(read(R"("TrademarkWords":["acme",1])").trademark_words, d.trademark_words);
  // Words are compared after trimming and without regard to case; the first spelling stays.
  EXPECT_EQ(read(R"("TrademarkWords":[" Acme ","acme","ACME  ",""])").trademark_words,
            (std::vector<std::string>{"Acme"}));
  // A list that is present but empty stays empty and does not bring back the default words.
  EXPECT_EQ(read(R"("TrademarkWords":[])").trademark_words, std::vector<std::string>{});
  // An id that is not text spoils the whole value, including the good first list. A blank id, as
  // in the next check, costs only its own list.
  EXPECT_EQ(read(R"("StopLists":[{"id":"a","name":"A","words":["x"]},{"id":1}])").stop_lists,
            std::vector<StopList>{});
  EXPECT_EQ(read(R"("StopLists":[{"id":"   ","name":"A","words":["x"]},{"id":"b","name":"B","words":[]}])")
                .stop_lists,
            (std::vector<StopList>{{"b", "B", {}}}));

  // Lenient lists.
  EXPECT_EQ(read(R"("RecentFolders":["/Photos",3,"/photos","/ФОТО","/фото"])").recent_folders,
            (std::vector<std::string>{"/Photos", "/ФОТО"}));
  // The number, the blank text and the repeat are skipped one by one, and the rest keeps its
  // order.
  EXPECT_EQ(read(R"("CollectionOrder":["b"," ",2,"b","a"])").collection_order,
            (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(read(R"("HostTransferProfileOrder":"x")").host_transfer_profile_order, std::vector<std::string>{});

  // Scroll positions follow the recent folders as read, in any ASCII case.
  AppSettings scroll = read(R"("RecentFolders":["/a","/B"],)"
                            R"("WorkspaceScrollPositions":{"/A":5,"/b":-2,"/c":1,"/a/x":"7"})");
  // "/c" is not a recent folder and "/a/x" holds text, so both go; -2 becomes 0.
  EXPECT_EQ(scroll.workspace_scroll_positions,
            (std::map<std::string, double>{{"/A", 5.0}, {"/b", 0.0}}));
  // Without recent folders in the document no position has an owner, so none is kept.
  EXPECT_TRUE(read(R"("WorkspaceScrollPositions":{"/a":1})").workspace_scroll_positions.empty());

  // Cloud: a member of another type spoils both.
  EXPECT_EQ(read(R"("Cloud":{"autoCheckAppUpdates":"no","autoUpdateConnectors":false})").cloud,
            (CloudSettings{true, true}));
  // An unknown member inside the object does no harm; the missing flag keeps its default true.
  EXPECT_EQ(read(R"("cloud":{"autoUpdateConnectors":false,"other":1})").cloud, (CloudSettings{true, false}));

  // A value that is not a list rejects the whole map. A list with an invalid shortcut, as in the
  // next check, loses only its own entry.
  EXPECT_TRUE(read(R"("KeyboardShortcuts":{"a":["Mod+KeyA"],"b":"Mod+KeyB"})").keyboard_shortcuts.empty());
  EXPECT_EQ(read(R"("KeyboardShortcuts":{"a":["Mod+KeyA"],"b":["KeyB"]})").keyboard_shortcuts.size(), 1u);
  // Here a value of the wrong type costs only its own entry, unlike with the shortcuts.
  EXPECT_EQ(read(R"("DestinationConnectorPreferences":{"A":"c1","b":2})").destination_connector_preferences,
            (std::map<std::string, std::string>{{"a", "c1"}}));

  // The active and selected profiles must name profiles as read.
  EXPECT_EQ(read(R"("ActiveCsvExportProfileId":"default")").active_csv_export_profile_id, "default");
  // Built-in profiles are added while reading, so their ids can be active although the document
  // lists no profiles.
  EXPECT_EQ(read(R"("ActiveCsvExportProfileId":"builtin-getty")").active_csv_export_profile_id, "builtin-getty");
  // Profile ids are compared with their case, so this names no profile.
  EXPECT_EQ(read(R"("ActiveCsvExportProfileId":"DEFAULT")").active_csv_export_profile_id, std::nullopt);
  EXPECT_EQ(read(R"("CsvExportSelectedProfileIds":["default","x","default","builtin-getty"])")
                .csv_export_selected_profile_ids,
            (std::vector<std::string>{"default", "builtin-getty"}));
  EXPECT_EQ(read(R"("CsvExportProfiles":"bad")").csv_export_profiles, d.csv_export_profiles);
}

TEST(ReadDiskSettings, ScrollPositionsStopAtFifty) {
  std::string recent, positions;
  // Builds the array and the object side by side, with a comma before each element but the first.
  for (int i = 0; i < 60; ++i) {
    recent += (i ? "," : "") + std::string("\"/f") + std::to_string(i) + "\"";
    positions += (i ? "," : "") + std::string("\"/f") + std::to_string(i) + "\":" + std::to_string(i);
  }
  // Only 50 recent folders are read, and so at most 50 positions.
  AppSettings s = read_disk_settings("{\"RecentFolders\":[" + recent + "],\"WorkspaceScrollPositions\":{" +
                                     positions + "}}");
  EXPECT_EQ(s.recent_folders.size(), 50u);
  EXPECT_EQ(s.workspace_scroll_positions.size(), 50u);
}

TEST_F(SettingsStoreTest, SixtyScrollPositionsAreAllWrittenButFiftyRead) {
  AppSettings s = default_app_settings();
  for (int i = 0; i < 60; ++i) {
    s.recent_folders.push_back("/f" + std::to_string(i));
    s.workspace_scroll_positions["/f" + std::to_string(i)] = i;
  }
  // Writing does not apply the limit of 50: all 60 folders and positions reach the file, and the
  // limit takes effect only on reading.
  ASSERT_TRUE(store.write(s));
  auto doc = *json::parse_json_value(read_text(file));
  EXPECT_EQ(doc.find("WorkspaceScrollPositions")->as_object().size(), 60u);
  EXPECT_EQ(doc.find("RecentFolders")->as_array().size(), 60u);
}

// Every read-modify-write holds one lock: overlapping updates keep every change.
TEST_F(SettingsStoreTest, OverlappingUpdatesLoseNothing) {
  // Saves once first, so the threads all work on an existing document.
  ASSERT_TRUE(store.write(default_app_settings()));
  constexpr int kThreads = 8, kEach = 6;
  std::vector<std::thread> threads;
  // Threads only count failures here; the check follows after they have joined.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while threads are running. The other variables can
    // be shared by reference, as all threads are joined before these go out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The callback changes the settings just read, and its empty Status lets the save go
        // ahead.
        auto r = store.update([&](AppSettings& s) {
          s.collection_order.push_back("c" + std::to_string(t) + "-" + std::to_string(i));
          return Status{};
        });
        if (!r) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads with 6 additions each give 48 entries. Each text is unique, because repeats are
  // dropped on reading and would look like lost updates.
  EXPECT_EQ(store.load()->collection_order.size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace quillet
