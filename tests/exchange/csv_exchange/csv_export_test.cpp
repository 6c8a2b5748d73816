// Whole exports over a real catalog: the files' bytes, their replacement, the
// metadata sets and the batch's file names.

#include "exchange/csv_exchange/csv_export.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/repository/common_metadata.h"
#include "db/repository/definitions.h"
#include "db/repository/metadata/committed.h"
#include "db/repository/metadata/drafts.h"
#include "db/repository/metadata_sets/drafts.h"
#include "db/repository/metadata_sets/reads.h"
#include "lib/errors.h"
#include "sidecars/quillet_sidecar/sidecar_test_support.h"
#include "support/temp_dir.h"

namespace quillet::exchange::csv_exchange {
namespace {

namespace fs = std::filesystem;
using sidecars::quillet_sidecar::testing::kIdA;
using sidecars::quillet_sidecar::testing::kIdB;
using sidecars::quillet_sidecar::testing::kIdC;
using sidecars::quillet_sidecar::testing::ok;
using db::testing::exec_ok;

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

CsvExportProfile profile_of(std::vector<CsvExportColumn> columns, std::string delimiter = ",", bool header = true) {
  CsvExportProfile p = default_csv_profile();
  p.columns = std::move(columns);
  p.delimiter = std::move(delimiter);
  p.include_header = header;
  return p;
}

class CsvExportTest : public sidecars::quillet_sidecar::testing::SidecarFixture {
 protected:
  void SetUp() override {
    SidecarFixture::SetUp();
    fs::create_directories(out_);
  }
  void draft(const std::string& id, const std::string& title, std::vector<std::string> keywords = {}) {
    ok(db::store_metadata_draft(pool(), models::AssetMetadata{id, title, "", std::move(keywords)}));
  }
  std::string error_code(const std::string& error) { return std::string(coded_error_code(error)); }

  fs::path out_ = dir_ / "out";
};

TEST_F(CsvExportTest, WritesTheDialectOfTheProfile) {
  add_file(kIdA, "a.jpg");
  add_file(kIdB, "b.jpg");
  draft(kIdA, "Sun, \"sea\"; sky", {"sun", "sea"});
  draft(kIdB, "two\nlines");
  const std::vector<CsvExportColumn> columns = {new_csv_export_column("fileName", "File;name"),
                                                new_csv_export_column("title", "Title"),
                                                new_keywords_column("Keywords")};
  struct Case {
    std::string delimiter, expected;
  } cases[] = {
      {",",
       "File;name,Title,Keywords\n"
       "a.jpg,\"Sun, \"\"sea\"\"; sky\",\"sun,sea\"\n"
       "b.jpg,\"two\nlines\",\n"},
      {";",
       "\"File;name\";Title;Keywords\n"
       "a.jpg;\"Sun, \"\"sea\"\"; sky\";sun,sea\n"
       "b.jpg;\"two\nlines\";\n"},
      {"\t",
       "File;name\tTitle\tKeywords\n"
       "a.jpg\t\"Sun, \"\"sea\"\"; sky\"\tsun,sea\n"
       "b.jpg\t\"two\nlines\"\t\n"},
      {";;", ""},  // anything else: comma
      {"|", ""},
  };
  const fs::path path = out_ / "o.csv";
  for (const Case& c : cases) {
    EXPECT_EQ(ok(export_metadata_csv(pool(), {kIdA, kIdB}, path, profile_of(columns, c.delimiter))), 2u);
    EXPECT_EQ(test::read_text(path), c.expected.empty() ? cases[0].expected : c.expected) << c.delimiter;
  }
  EXPECT_EQ(folder_names(out_), std::vector<std::string>{"o.csv"});  // no temporary file left
}

TEST_F(CsvExportTest, EmptyCellsAndEmptySelections) {
  add_file(kIdA, "a.jpg");
  const fs::path path = out_ / "o.csv";
  // A record of one empty field is written so that it is no blank line.
  const CsvExportProfile one_empty = profile_of({new_csv_export_column("title", "")});
  EXPECT_EQ(ok(export_metadata_csv(pool(), {kIdA}, path, one_empty)), 1u);
  EXPECT_EQ(test::read_text(path), "\"\"\n\"\"\n");

  EXPECT_EQ(ok(export_metadata_csv(pool(), {}, path, std::nullopt)), 0u);
  EXPECT_EQ(test::read_text(path), "assetId,fileName,title,description,keywords\n");
  CsvExportProfile headless = default_csv_profile();
  headless.include_header = false;
  EXPECT_EQ(ok(export_metadata_csv(pool(), {"no-such-asset"}, path, headless)), 0u);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(test::read_text(path), "");
}

TEST_F(CsvExportTest, AFailedExportKeepsTheEarlierFile) {
  add_file(kIdA, "a.jpg");
  add_file(kIdB, "b.jpg");
  const fs::path path = out_ / "o.csv";
  test::write_text(path, "earlier export\n");

  CsvExportHooks failing;
  failing.after_row = [](std::size_t rows) -> Status {
    if (rows == 2) return Error{"disk full"};
    return ok_status();
  };
  auto failed = export_metadata_csv(pool(), {kIdA, kIdB}, path, std::nullopt, failing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), coded_error(err::csvWrite, "disk full"));
  EXPECT_EQ(test::read_text(path), "earlier export\n");
  EXPECT_EQ(folder_names(out_), std::vector<std::string>{"o.csv"});

  // A target that cannot take the file (a folder, a missing folder) fails the same
  // way and leaves nothing behind.
  fs::create_directories(out_ / "folder.csv");
  for (const fs::path& target : {out_ / "folder.csv", out_ / "missing" / "o.csv"}) {
    auto r = export_metadata_csv(pool(), {kIdA}, target, std::nullopt);
    ASSERT_FALSE(r.ok()) << target;
    EXPECT_EQ(error_code(r.error()), "csvWrite") << r.error();
  }
  EXPECT_EQ(folder_names(out_), (std::vector<std::string>{"folder.csv", "o.csv"}));
  EXPECT_TRUE(fs::is_empty(out_ / "folder.csv"));
}

TEST_F(CsvExportTest, InvalidProfilesAreRefusedBeforeAnythingIsWritten) {
  const fs::path path = out_ / "o.csv";
  CsvExportProfile wrong_case = default_csv_profile();
  wrong_case.columns[2].field = "Title";
  auto r = export_metadata_csv(pool(), {kIdA}, path, wrong_case);
  EXPECT_EQ(r.error(), coded_error_code_only(err::definitionsInvalid));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(CsvExportTest, MetadataSetValuesReplaceTheAssetsOwn) {
  add_file(kIdA, "a.jpg");
  draft(kIdA, "own title", {"own"});
  models::CommonMetadataDraft common;
  common.asset_id = kIdA;
  common.country = "DE";
  common.mature = true;
  common.ai_generated_people = true;
  ok(db::store_common_metadata_draft(pool(), common));

  // The set's own title and country; its other slots follow the asset.
  models::MetadataSetDraft set = ok(db::load_effective_metadata_set(pool(), kIdA, "alpha-set"));
  set.title = {false, "set title"};
  set.country = {false, std::nullopt};
  set.mature = {false, false};
  set.extra.license_sr_el_price = 40;
  ok(db::store_metadata_set_draft(pool(), set));
  // A stock named "Alpha" whose statuses and sets go by "alpha-set".
  std::vector<models::StockDefinition> stocks = ok(db::get_stock_definitions(pool()));
  models::StockDefinition alpha;
  alpha.name = "Alpha";
  alpha.title = "Alpha";
  alpha.current_subject = "alpha-set";
  stocks.push_back(alpha);
  ok(db::replace_definition_settings(pool(), stocks, ok(db::get_metadata_set_definitions(pool())), std::nullopt));

  CsvExportProfile p = profile_of({new_csv_export_column("title", "t"), new_keywords_column("k"),
                                   new_csv_export_column("country", "c"), new_yes_no_column("mature", "m"),
                                   new_yes_no_column("aiGeneratedPeople", "p"),
                                   new_csv_export_column("licenseSRElPrice", "price")},
                                  ",", false);
  const fs::path path = out_ / "o.csv";
  struct Case {
    std::optional<std::string> set;
    std::string expected;
  } cases[] = {
      {std::nullopt, "own title,own,DE,Yes,Yes,\n"},
      {"   ", "own title,own,DE,Yes,Yes,\n"},
      {"alpha-set", "set title,own,,No,Yes,40\n"},
      {"Alpha", "set title,own,,No,Yes,40\n"},  // the stock's current subject
      {"other", "own title,own,DE,Yes,Yes,\n"},  // a set the asset does not have: its own values
  };
  for (const Case& c : cases) {
    p.metadata_set = c.set;
    EXPECT_EQ(ok(export_metadata_csv(pool(), {kIdA}, path, p)), 1u);
    EXPECT_EQ(test::read_text(path), c.expected) << c.set.value_or("none");
  }
}

TEST_F(CsvExportTest, EachRecordHasTheValuesInForceOnItsGroup) {
  // pic.jpg and pic.eps are one compound asset: the eps describes it and keeps its
  // id, the jpg is its preview.
  add_file(kIdA, "pic.jpg");
  add_file(kIdB, "pic.eps");
  add_file(kIdC, "solo.png");
  const std::string kIdD = "44444444-4444-4444-8444-444444444444";
  add_file(kIdD, "from-set.jpg");

  // The group's committed text gives way to its draft as a whole.
  ok(db::write_committed_metadata(pool(), models::AssetMetadata{kIdB, "committed", "kept?", {"c1", "c2"}},
                                  revision_));
  draft(kIdB, "drafted", {"d1"});
  ok(db::write_committed_metadata(pool(), models::AssetMetadata{kIdC, "solo", "solo text", {"s1", "s2"}}, revision_));
  // Without committed text, the primary metadata set's.
  exec_ok(db_, "INSERT INTO asset_metadata_sets(asset_id, metadata_set, json_blob) VALUES('" + kIdD +
                   "', '', '{\"title\":\"set title\",\"keywords\":\"k1, k2\"}')");
  // The common draft replaces country and flags; the releases stay the committed row's.
  models::CommonMetadata committed;
  committed.country = "NO";
  committed.mature = true;
  committed.releases = {json::Value("r1.pdf")};
  ok(db::upsert_common_metadata_row(pool(), kIdC, committed));
  models::CommonMetadataDraft common;
  common.asset_id = kIdC;
  common.country = "SE";
  ok(db::store_common_metadata_draft(pool(), common));

  CsvExportColumn jpg_name = new_csv_export_column("fileName", "jpg");
  jpg_name.extension_names = "jpg";
  const CsvExportProfile p =
      profile_of({new_csv_export_column("assetId", "id"), new_csv_export_column("fileName", "name"), jpg_name,
                  new_csv_export_column("title", "t"), new_csv_export_column("description", "d"),
                  new_keywords_column("k"), new_csv_export_column("country", "c"), new_yes_no_column("mature", "m"),
                  new_csv_export_column("releases", "r")},
                 ";", false);
  const fs::path path = out_ / "o.csv";
  EXPECT_EQ(ok(export_metadata_csv(pool(), {kIdA, kIdC, kIdB, kIdD}, path, p)), 3u);
  EXPECT_EQ(test::read_text(path), std::string(kIdB) + ";pic.eps;pic.jpg;drafted;;d1;;No;\n" + kIdC +
                                       ";solo.png;solo.png;solo;solo text;s1,s2;SE;No;r1.pdf\n" + kIdD +
                                       ";from-set.jpg;from-set.jpg;set title;;k1,k2;;No;\n");
}

TEST_F(CsvExportTest, AGroupNamedAgainFarLaterIsWrittenOnceAtItsFirstPlace) {
  add_file(kIdA, "pic.jpg");
  add_file(kIdB, "pic.eps");
  add_file(kIdC, "solo.png");
  // Thousands of ids without a row between the two names of the group.
  std::vector<std::string> ids = {kIdC, kIdA};
  for (int i = 0; i < 5000; ++i) ids.push_back("gone-" + std::to_string(i));
  ids.push_back(kIdB);
  ids.push_back(kIdC);
  const fs::path path = out_ / "o.csv";
  EXPECT_EQ(ok(export_metadata_csv(pool(), ids, path, profile_of({new_csv_export_column("assetId", "id")}))), 2u);
  EXPECT_EQ(test::read_text(path), std::string("id\n") + kIdC + "\n" + kIdB + "\n");
}

class CsvBatchExportTest : public CsvExportTest {
 protected:
  void SetUp() override {
    CsvExportTest::SetUp();
    const char* tz = ::getenv("TZ");
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC-05:30", 1);  // 5 h 30 min east of UTC
    ::tzset();
  }
  void TearDown() override {
    if (saved_tz_)
      ::setenv("TZ", saved_tz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
    CsvExportTest::TearDown();
  }
  // 2025-03-14T04:00:05Z, 09:30:05 on the test's local clock.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::from_time_t(1741924805);
  std::optional<std::string> saved_tz_;
};

TEST_F(CsvBatchExportTest, OneFilePerProfileUnderFreeNames) {
  add_file(kIdA, "a.jpg");
  draft(kIdA, "Sun");
  EXPECT_EQ(csv_batch_stamp(now_), "25-03-14-09-30-05");

  // Another batch of the same second already wrote the first name.
  test::write_text(out_ / "25-03-14-09-30-05-adobe-stock.csv", "other batch\n");
  std::vector<CsvExportProfile> profiles = default_csv_export_profiles();
  const CsvExportProfile adobe = profiles[4];
  const CsvExportProfile basic = profiles[0];
  CsvBatchExportResult r = ok(export_metadata_csv_batch(pool(), {kIdA}, out_.string(), {adobe, basic, adobe}, now_));
  EXPECT_EQ(r.asset_count, 1u);
  EXPECT_EQ(r.files, (std::vector<std::string>{(out_ / "25-03-14-09-30-05-adobe-stock-2.csv").string(),
                                               (out_ / "25-03-14-09-30-05-basic-metadata.csv").string(),
                                               (out_ / "25-03-14-09-30-05-adobe-stock-3.csv").string()}));
  EXPECT_EQ(test::read_text(out_ / "25-03-14-09-30-05-adobe-stock.csv"), "other batch\n");
  EXPECT_EQ(test::read_text(r.files[1]), "Filename,Title,Description,Keywords\na.jpg,Sun,,\n");
  EXPECT_EQ(test::read_text(r.files[0]), test::read_text(r.files[2]));
  EXPECT_EQ(folder_names(out_).size(), 4u);  // no temporary file left
}

TEST_F(CsvBatchExportTest, RefusalsComeBeforeAnyFile) {
  const CsvExportProfile basic = default_csv_export_profiles()[0];
  CsvExportProfile invalid = basic;
  invalid.columns.clear();
  struct Case {
    std::string directory;
    std::vector<CsvExportProfile> profiles;
    std::string error;
  } cases[] = {
      {out_.string(), {}, coded_error_code_only(err::definitionsInvalid)},
      {out_.string(), std::vector<CsvExportProfile>(21, basic), coded_error_code_only(err::definitionsInvalid)},
      {out_.string(), {basic, invalid}, coded_error_code_only(err::definitionsInvalid)},
      {(out_ / "missing").string(), {basic},
       coded_error(err::csvWrite, (out_ / "missing").string() + " is not a directory")},
  };
  for (const Case& c : cases) {
    auto r = export_metadata_csv_batch(pool(), {kIdA}, c.directory, c.profiles, now_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(CsvBatchExportTest, AFailedProfileKeepsTheFilesBeforeItAndLeavesNoPartialFile) {
  add_file(kIdA, "a.jpg");
  const std::vector<CsvExportProfile> all = default_csv_export_profiles();
  int files_started = 0;
  CsvExportHooks failing;
  failing.after_row = [&](std::size_t) -> Status {
    return ++files_started == 2 ? Status{Error{"no space left"}} : ok_status();
  };
  auto r = export_metadata_csv_batch(pool(), {kIdA}, out_.string(), {all[0], all[1]}, now_, failing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), coded_error(err::csvWrite, "no space left"));
  EXPECT_EQ(folder_names(out_), std::vector<std::string>{"25-03-14-09-30-05-basic-metadata.csv"});
}

}  // namespace
}  // namespace quillet::exchange::csv_exchange
