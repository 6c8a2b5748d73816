#include "models/settings/app_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "models/trademark_words.h"

namespace quillet {
namespace {

TEST(AppSettingsDefaults, DefaultRecord) {
  AppSettings s = default_app_settings();
  EXPECT_EQ(s.language, "en");
  EXPECT_EQ(s.theme, "system");
  EXPECT_EQ(s.thumbnailSize, 150);
  EXPECT_EQ(s.gridColumns, 7);
  EXPECT_EQ(s.sidecarPersistenceMode, SidecarPersistenceMode::Quillet);
  EXPECT_EQ(s.sortField, "name");
  EXPECT_EQ(s.sortDirection, "asc");
  EXPECT_TRUE(s.filterImages && s.filterVideos && s.filterVectors);
  EXPECT_TRUE(s.automationSkipExistingMetadata);
  EXPECT_EQ(s.sidebarWidth, 205);
  EXPECT_EQ(s.inspectorWidth, 350);
  EXPECT_EQ(s.inspectorPreviewHeight, 320);
  EXPECT_FALSE(s.windowWidth || s.windowHeight || s.lastFolder || s.lastSubfolder ||
               s.imstockerAccountId);
  EXPECT_FALSE(s.windowMaximized);
  EXPECT_EQ(s.uiScale, 1.0);
  EXPECT_EQ(s.ftpParallelUploads, 2);
  EXPECT_EQ(s.activeCsvExportProfileId, "default");
  EXPECT_EQ(s.importMergeMode, CsvMergeMode::ReplaceAll);
  EXPECT_TRUE(s.cloud.autoCheckAppUpdates && s.cloud.autoUpdateConnectors);
  ASSERT_EQ(s.csvExportProfiles.size(), 13u);
  EXPECT_EQ(s.csvExportProfiles.front(), default_csv_profile());
  EXPECT_EQ(s.csvExportProfiles[1].id, "builtin-basic");
  EXPECT_EQ(s.csvExportProfiles.back().id, "builtin-pond5");
  EXPECT_EQ(s.trademarkWords, app_settings_default_trademark_words());
}

TEST(AppSettingsDefaults, TrademarkWordList) {
  std::vector<std::string> words = app_settings_default_trademark_words();
  ASSERT_EQ(words.size(), 203u);
  // The same table as the default_trademark_words command answers, without the
  // personal names an earlier copy of it carried.
  EXPECT_EQ(words, models::default_trademark_words());
  for (const char* name : {"einstein", "da vinci", "van gogh", "picasso", "dali", "banksy"})
    EXPECT_EQ(std::find(words.begin(), words.end(), name), words.end()) << name;
  EXPECT_EQ(words.front(), "samsung");
  EXPECT_EQ(words.back(), "mattel");
  // Near-duplicates and accented spellings are separate entries, in order.
  auto at = [&](const std::string& w) {
    return std::find(words.begin(), words.end(), w) - words.begin();
  };
  EXPECT_EQ(at("mercedes") - at("mercedes-benz"), 1);
  EXPECT_LT(at("nestle"), at("nestlé"));
  EXPECT_EQ(at("pokémon") - at("pokemon"), 1);
  EXPECT_EQ(at("spiderman") - at("spider-man"), 1);
  EXPECT_EQ(words[129], "nescafé");
  EXPECT_EQ(words[136], "l'oréal");
  for (const std::string& w : words) {
    std::string lower = w;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(w, lower);
  }
}

}  // namespace
}  // namespace quillet
