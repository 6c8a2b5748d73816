/*
 * Checks the functions that clean single settings: shortcuts, connector preferences, expanded
 * folders, scroll positions, recent folders, CSV value mappings and columns. Most take a list of
 * pairs in document order and return a map, so a later entry can replace an earlier one with the
 * same cleaned key. Values from JSON first pass through collect_text_entries or
 * collect_number_entries, which drop members of other types, and then through the sanitiser.
 * Folder paths are compared by different rules in different functions, which the tests pin down
 * separately.
 */
#include "settings/sanitisers.h"

#include <gtest/gtest.h>

#include <cmath>

#include "lib/json/parse.h"
#include "lib/text.h"

namespace quillet::settings {
namespace {

using ShortcutEntries = std::vector<std::pair<std::string, std::vector<std::string>>>;

TEST(KeyboardShortcuts, Grammar) {
  // Mod, optionally with Shift, goes with any accepted key, even Space or Backspace. Without Mod
  // only Delete and some function keys are accepted: F5 alone is valid, while F1, F4, F11 and F12
  // alone are not. Token names are case-sensitive, and an empty token, as in "Mod++KeyS", makes
  // the text invalid.
  const std::pair<const char*, bool> cases[] = {
      {"Mod+KeyS", true},          {"Mod+Shift+KeyS", true},    {"KeyS", false},
      {"Shift+KeyS", false},       {"Mod+Alt+KeyS", false},     {"Mod+Shift+Alt+F5", false},
      {"Mod+Shift+Shift+KeyS", false},  // four tokens
      {"Shift+Shift+F1", true},    // repetition is not checked
      {"Mod+Mod", false},          {"Shift+F4", true},          {"F5", true},
      {"F2", true},                {"F10", true},               {"Delete", true},
      {"Shift+Delete", true},      {"Mod+Backspace", true},     {"Mod+Shift+F12", true},
      {"F1", false},               {"F4", false},               {"F11", false},
      {"F12", false},              {"F13", false},              {"F0", false},
      {"Backspace", false},        {"Shift+Backspace", false},  {"Space", false},
      {"Mod+Space", true},         {"Mod+Digit0", true},        {"Mod+Period", true},
      {"Mod+Equal", true},         {"Mod+Keys", false},         {"mod+KeyS", false},
      {"Mod+keyS", false},         {"Mod++KeyS", false},        {"Mod+", false},
      {"+KeyS", false},            {"", false},                 {"Ctrl+KeyS", false},
  };
  for (const auto& [shortcut, valid] : cases)
    EXPECT_EQ(is_valid_keyboard_shortcut(shortcut), valid) << shortcut;
}

TEST(KeyboardShortcuts, EntriesKeptOrDroppedWhole) {
  // One fault drops the whole entry: an invalid shortcut, a third shortcut, a repeated one, a
  // hyphen in the key or a key of 81 characters. An empty list is kept, as is the empty key.
  ShortcutEntries entries = {
      {"editor.save", {"Mod+KeyS", "Mod+Shift+KeyS"}},
      {"editor.bad", {"KeyS"}},
      {"editor.three", {"Mod+KeyA", "Mod+KeyB", "Mod+KeyC"}},
      {"editor.twice", {"Mod+KeyS", "Mod+KeyS"}},
      {"editor.empty", {}},
      {"", {"F5"}},
      {"editor-save", {"F5"}},
      {std::string(80, 'a'), {"F5"}},
      {std::string(81, 'a'), {"F5"}},
  };
  auto kept = sanitize_keyboard_shortcuts(entries);
  std::vector<std::string> keys;
  for (const auto& [k, v] : kept) keys.push_back(k);
  // The order is that of the sorted map, not of the entries.
  EXPECT_EQ(keys, (std::vector<std::string>{"", std::string(80, 'a'), "editor.empty", "editor.save"}));
  EXPECT_EQ(kept["editor.save"], (std::vector<std::string>{"Mod+KeyS", "Mod+Shift+KeyS"}));
  // A shortcut longer than 50 bytes is dropped even when its parts are valid.
  EXPECT_FALSE(is_valid_keyboard_shortcut_entry("a", {"Mod+Shift+" + std::string(45, 'x')}));
}

TEST(KeyboardShortcuts, LimitCountsKeptEntriesAndStopsThere) {
  ShortcutEntries entries;
  // Bad and good entries alternate, so the limit of 128 shows what it counts. Counting kept
  // entries ends at good127; counting examined ones would already end at good63.
  for (int i = 0; i < 300; ++i) {
    entries.push_back({"bad" + std::to_string(i), {"KeyS"}});
    entries.push_back({"good" + std::to_string(i), {"F5"}});
  }
  auto kept = sanitize_keyboard_shortcuts(entries);
  EXPECT_EQ(kept.size(), 128u);
  EXPECT_TRUE(kept.contains("good127"));
  EXPECT_FALSE(kept.contains("good128"));
}

TEST(ConnectorPreferences, TrimLowerAndCharset) {
  // Keys are trimmed and lower-cased, values only trimmed. A space or slash inside a value drops
  // the entry, and so does a key longer than 128 bytes.
  std::vector<std::pair<std::string, std::string>> entries = {
      {"  AgencyOne \t", "connector.two"},
      {"agency2", "has space"},
      {"agency3", "a/b"},
      {std::string(129, 'k'), "c"},
      {std::string(128, 'k'), "c"},
      {"\xC2\xA0" "AGENCY4\xE3\x80\x80", " x_y-z "},  // no-break and ideographic spaces
      {"agencyone", "later"},                       // replaces the earlier entry
      {"", "c"},
  };
  auto kept = sanitize_connector_preferences(entries);
  // Left are "agencyone", "agency4" and the key of 128 letters.
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept["agencyone"], "later");
  EXPECT_EQ(kept["agency4"], "x_y-z");
  EXPECT_EQ(kept[std::string(128, 'k')], "c");

  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 150; ++i) many.push_back({"d" + std::to_string(i), "c"});
  EXPECT_EQ(sanitize_connector_preferences(many).size(), 100u);
}

TEST(ConnectorPreferences, FromTheSettingsObject) {
  auto object = json::parse_json_value(R"({"b":"conn.b","a":5,"c":null,"d":" conn-d ","e":"x y"})");
  // The number and the null are left out here. "x y" is text and passes; the sanitiser drops it
  // later.
  auto entries = collect_text_entries(*object);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, "b");  // the object's order
  auto kept = sanitize_connector_preferences(entries);
  EXPECT_EQ(kept, (std::map<std::string, std::string>{{"b", "conn.b"}, {"d", "conn-d"}}));
  // A value that is not an object gives an empty list instead of an error.
  EXPECT_TRUE(collect_text_entries(json::Value("x")).empty());
}

TEST(ExpandedFolders, KeyedByRecentFolderAndFilteredToTheRoot) {
  // The two folders differ only in case and are separate here, unlike in the scroll positions.
  const std::vector<std::string> recent = {"/home/u/Photos", "/home/u/photos"};
  std::vector<std::pair<std::string, std::vector<std::string>>> entries = {
      {"/home/u/Photos/",
       {"/home/u/Photos/2024", "/home/u/Photos/2024/", "/home/u/Photos", "/home/u/Photos2",
        "/home/u/photos/2024", "/other"}},
      {"/home/u/Video", {"/home/u/Video/a"}},
      {"/home/u/photos", {}},
  };
  // "/home/u/Photos/" finds its recent folder despite the trailing slash. Of its paths, "2024/"
  // repeats "2024", "Photos2" shares only the leading text and not the folder, and the lower-case
  // path lies under the other root. The folder itself may be listed. "/home/u/Video" is not recent
  // and goes, while the empty list of the second folder stays.
  auto kept = sanitize_expanded_folders(entries, recent);
  ASSERT_EQ(kept.size(), 2u);
  // Keyed by the recent folder's own text; letter case is part of the key.
  EXPECT_EQ(kept["/home/u/Photos"],
            (std::vector<std::string>{"/home/u/Photos/2024", "/home/u/Photos"}));
  EXPECT_TRUE(kept["/home/u/photos"].empty());
}

TEST(ScrollPositions, RecentFoldersOnlyAndNeverNegative) {
  const std::vector<std::string> recent = {"/home/u/Photos"};
  std::vector<std::pair<std::string, double>> entries = {
      {"/home/u/photos", -12.5}, {"/home/u/Photos/", 10}, {"/home/u/Other", 5}};
  // Case is ignored, but a trailing slash is not, so only the first entry belongs to the recent
  // folder.
  auto kept = sanitize_scroll_positions(entries, recent);
  ASSERT_EQ(kept.size(), 1u);
  // The entry keeps its own spelling as the key, and -12.5 is raised to 0.
  EXPECT_EQ(kept["/home/u/photos"], 0.0);
  EXPECT_EQ(sanitize_scroll_position(std::nan("")), 0.0);
  EXPECT_EQ(sanitize_scroll_position(33.5), 33.5);

  // From settings.json: only numbers are examined; texts are dropped.
  auto object = json::parse_json_value(R"({"/home/u/Photos":"12","/home/u/PHOTOS":-3,"/x":1.5,"/home/u/photos":7})");
  // Two spellings of one recent folder stay as two entries, since only the comparison ignores case
  // and the keys are not merged.
  auto from_json = sanitize_scroll_positions(collect_number_entries(*object), recent);
  EXPECT_EQ(from_json, (std::map<std::string, double>{{"/home/u/PHOTOS", 0.0}, {"/home/u/photos", 7.0}}));

  std::vector<std::string> many_recent;
  std::vector<std::pair<std::string, double>> many;
  for (int i = 0; i < 80; ++i) {
    many_recent.push_back("/f" + std::to_string(i));
    many.push_back({"/f" + std::to_string(i), 1});
  }
  // All 80 folders are recent, so only the limit of 50 can shorten the result.
  EXPECT_EQ(sanitize_scroll_positions(many, many_recent).size(), 50u);
}

TEST(RecentFolders, RemoveComparesAsciiLettersAlike) {
  std::vector<std::string> recent = {"/a/Photos", "/b", "/A/photos", "/a/Photos/", "/a/Фото"};
  // Removes every match and not just the first: "/a/Photos" and "/A/photos" both go, while the
  // entry with a trailing slash is a different one.
  remove_recent_folder_entry(recent, "/a/PHOTOS");
  EXPECT_EQ(recent, (std::vector<std::string>{"/b", "/a/Photos/", "/a/Фото"}));
  remove_recent_folder_entry(recent, "/a/фото");  // only A-Z fold
  EXPECT_EQ(recent.size(), 3u);
}

TEST(CsvValueMappings, TrimCutAndDrop) {
  // Builds 200 characters of two bytes each, which tells a limit in characters from one in bytes:
  // 180 characters are 360 bytes.
  std::string long_value;
  for (int i = 0; i < 200; ++i) long_value += "é";
  std::vector<std::pair<std::string, std::string>> entries = {
      {" \t\xE2\x80\x83 ", "x"},  // only white space: dropped
      {"  AB  ", "  112 "},
      {std::string(100, 'k'), long_value},
      {"AB", "replaced"},
  };
  auto kept = sanitize_csv_value_mappings(entries);
  ASSERT_EQ(kept.size(), 2u);
  // "  AB  " is trimmed to the same key, so the later entry replaces "112".
  EXPECT_EQ(kept["AB"], "replaced");
  const std::string& cut = kept[std::string(80, 'k')];
  EXPECT_EQ(cut.size(), 360u);  // 180 two-byte characters
  // The next-line character in front and the line separator at the end are removed; the space
  // between the letters stays.
  EXPECT_EQ(trim_unicode_whitespace("\xC2\x85 a b\xE2\x80\xA8"), "a b");
  // The ill-formed byte counts as one character, so the cut after three falls behind it.
  EXPECT_EQ(truncate_chars("aé\xffz", 3), "aé\xff");
  // An overlong form of a space or a tab is not white space: it is ill-formed, and
  // each of its bytes counts as one character (U+FFFD), as text is decoded elsewhere.
  EXPECT_EQ(trim_unicode_whitespace("\xC0\xA0x\xE0\x80\x89 "), "\xC0\xA0x\xE0\x80\x89");
  EXPECT_EQ(trim_unicode_whitespace(" \t\xE3\x80\x80"), "");
  EXPECT_EQ(truncate_chars("\xC0\xA0zz", 2), "\xC0\xA0");
  // The three bytes count as three characters, so a cut after two may fall between them.
  EXPECT_EQ(truncate_chars("\xE0\x80\x89z", 2), "\xE0\x80");
}

TEST(CsvColumns, KnownFieldsOnly) {
  // A field member is enough here: retain_known_entries has to be a template to accept this local
  // type.
  struct Column {
    std::string field;
  };
  std::vector<Column> columns = {{"title"}, {"Title"}, {"licenseSRElPrice"}, {"static"}, {"rating"}};
  // Filters in place and keeps the order. Names must match exactly, so "Title" goes while "title"
  // stays.
  retain_known_entries(columns);
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_EQ(columns[0].field, "title");
  EXPECT_EQ(columns[1].field, "licenseSRElPrice");
  EXPECT_EQ(columns[2].field, "static");
}

}  // namespace
}  // namespace quillet::settings
