// Whole exports over a real catalog: the files' bytes, their replacement, the
// metadata sets and the batch's file names; and, over a catalog of awkward rows,
// every profile's file against what reading each asset on its own gives.

#include "exchange/csv_exchange/csv_export.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "db/repository/assets/logical_assets.h"
#include "db/repository/common_metadata.h"
#include "db/repository/definitions.h"
#include "db/repository/metadata/committed.h"
#include "db/repository/metadata/drafts.h"
#include "db/repository/metadata_sets/drafts.h"
#include "db/repository/metadata_sets/reads.h"
#include "lib/errors.h"
#include "lib/path_keys.h"
#include "lib/text.h"
#include "models/catalog/metadata_set_draft.h"
#include "sidecars/quillet_sidecar/sidecar_test_support.h"
#include "support/process_gone.h"
#include "support/recording_file_io.h"
#include "support/temp_dir.h"

namespace quillet::exchange::csv_exchange {
namespace {

namespace fs = std::filesystem;
using sidecars::quillet_sidecar::testing::kIdA;
using sidecars::quillet_sidecar::testing::kIdB;
using sidecars::quillet_sidecar::testing::kIdC;
using sidecars::quillet_sidecar::testing::ok;
using db::testing::exec_ok;

// Directory iteration has no defined order, so the names are sorted before a test compares them.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Starts from the default profile, so what is not given here, such as the keyword separator, is
// the default's.
CsvExportProfile profile_of(std::vector<CsvExportColumn> columns, std::string delimiter = ",", bool header = true) {
  CsvExportProfile p = default_csv_profile();
  p.columns = std::move(columns);
  p.delimiter = std::move(delimiter);
  p.include_header = header;
  return p;
}

// Runs exports against a catalog with real files. Results go to a folder of their own, so that a
// listing of it shows exactly what the exports left, temporary files included.
class CsvExportTest : public sidecars::quillet_sidecar::testing::SidecarFixture {
 protected:
  void SetUp() override {
    SidecarFixture::SetUp();
    fs::create_directories(out_);
  }
  // Stores the text as a draft with an empty description, which is enough for an export to pick it
  // up without any committed text.
  void draft(const std::string& id, const std::string& title, std::vector<std::string> keywords = {}) {
    ok(db::store_metadata_draft(pool(), models::AssetMetadata{id, title, "", std::move(keywords)}));
  }
  std::string error_code(const std::string& error) { return std::string(coded_error_code(error)); }

  fs::path out_ = dir_ / "out";
};

// A field is quoted when it holds the separator in use, a quote or a line break, and quotes inside
// it are doubled. The header "File;name" is thus quoted under the semicolon alone, and "sun,sea"
// under the comma alone.
TEST_F(CsvExportTest, WritesTheDialectOfTheProfile) {
  add_file(kIdA, "a.jpg");
  add_file(kIdB, "b.jpg");
  draft(kIdA, "Sun, \"sea\"; sky", {"sun", "sea"});
  draft(kIdB, "two\nlines");
  const std::vector<CsvExportColumn> columns = {new_csv_export_column("fileName", "File;name"),
                                                new_csv_export_column("title", "Title"),
                                                new_keywords_column("Keywords")};
  struct Case {
    // An empty expected text means the same output as the comma case.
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
  // The cases write to the same path, so each one after the first also replaces an existing file.
  for (const Case& c : cases) {
    EXPECT_EQ(ok(export_metadata_csv(services().file_io(), pool(), {kIdA, kIdB}, path,
                                     profile_of(columns, c.delimiter))),
              2u);
    EXPECT_EQ(test::read_text(path), c.expected.empty() ? cases[0].expected : c.expected) << c.delimiter;
  }
  EXPECT_EQ(folder_names(out_), std::vector<std::string>{"o.csv"});  // no temporary file left
}

// Nothing to export is no error: the count is 0 and the file is still written, with its header if
// the profile has one.
TEST_F(CsvExportTest, EmptyCellsAndEmptySelections) {
  add_file(kIdA, "a.jpg");
  const fs::path path = out_ / "o.csv";
  // A record of one empty field is written so that it is no blank line.
  const CsvExportProfile one_empty = profile_of({new_csv_export_column("title", "")});
  EXPECT_EQ(ok(export_metadata_csv(services().file_io(), pool(), {kIdA}, path, one_empty)), 1u);
  EXPECT_EQ(test::read_text(path), "\"\"\n\"\"\n");

  // No profile means the default one, whose header is all that an empty selection leaves.
  EXPECT_EQ(ok(export_metadata_csv(services().file_io(), pool(), {}, path, std::nullopt)), 0u);
  EXPECT_EQ(test::read_text(path), "assetId,fileName,title,description,keywords\n");
  CsvExportProfile headless = default_csv_profile();
  headless.include_header = false;
  // An id that the catalog does not know is passed over and not counted.
  EXPECT_EQ(ok(export_metadata_csv(services().file_io(), pool(), {"no-such-asset"}, path, headless)), 0u);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(test::read_text(path), "");
}

// The export is built beside its target and moved there at the end, so a failure halfway leaves
// the earlier file as it was.
TEST_F(CsvExportTest, AFailedExportKeepsTheEarlierFile) {
  add_file(kIdA, "a.jpg");
  add_file(kIdB, "b.jpg");
  const fs::path path = out_ / "o.csv";
  test::write_text(path, "earlier export\n");

  CsvExportHooks failing;
  // The hook gets the number of rows written so far. Failing at 2 means that a complete first row
  // has already been produced when the export stops.
  failing.after_row = [](std::size_t rows) -> Status {
    if (rows == 2) return Error{"disk full"};
    return ok_status();
  };
  auto failed = export_metadata_csv(services().file_io(), pool(), {kIdA, kIdB}, path, std::nullopt, failing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), coded_error(err::csvWrite, "disk full"));
  EXPECT_EQ(test::read_text(path), "earlier export\n");
  // The listing also proves that the failed export removed its temporary file.
  EXPECT_EQ(folder_names(out_), std::vector<std::string>{"o.csv"});

  // A target that cannot take the file (a folder, a missing folder) fails the same
  // way and leaves nothing behind.
  fs::create_directories(out_ / "folder.csv");
  // The first target is a folder that already has the name, the second lies in a folder that does
  // not exist.
  for (const fs::path& target : {out_ / "folder.csv", out_ / "missing" / "o.csv"}) {
    auto r = export_metadata_csv(services().file_io(), pool(), {kIdA}, target, std::nullopt);
    ASSERT_FALSE(r.ok()) << target;
    EXPECT_EQ(error_code(r.error()), "csvWrite") << r.error();
  }
  EXPECT_EQ(folder_names(out_), (std::vector<std::string>{"folder.csv", "o.csv"}));
  // Nothing was written into the folder that stood in for the file.
  EXPECT_TRUE(fs::is_empty(out_ / "folder.csv"));
}

// A kill between the write and the rename leaves the export's temporary file beside
// it: the next export of that file takes away what a dead writer left, and only that.
TEST_F(CsvExportTest, AnExportClearsWhatAKilledExportOfItsFileLeft) {
  add_file(kIdA, "a.jpg");
  // The temporary's name carries the writer's process id, so an id whose process has ended marks
  // the file as left over.
  const std::string dead = std::to_string(test::ended_process_id());
  // The first name carries this test's own process id. That process is alive, so its file counts
  // as still in use.
  const std::string kept[] = {"o.csv." + std::to_string(::getpid()) + ".900.tmp",  // being written
                              "p.csv." + dead + ".1.tmp"};                         // another file's
  test::write_text(out_ / ("o.csv." + dead + ".3.tmp"), "assetId\n");
  for (const std::string& name : kept) test::write_text(out_ / name, "x");
  ok(export_metadata_csv(services().file_io(), pool(), {kIdA}, out_ / "o.csv", std::nullopt));
  // A name sorts before longer names that begin with it, so o.csv comes first and the list matches
  // the sorted folder.
  EXPECT_EQ(folder_names(out_), (std::vector<std::string>{"o.csv", kept[0], kept[1]}));
}

// The asset id is not in the catalog here, which does not matter: the profile is checked first,
// and the error is the bare code without a detail.
TEST_F(CsvExportTest, InvalidProfilesAreRefusedBeforeAnythingIsWritten) {
  const fs::path path = out_ / "o.csv";
  CsvExportProfile wrong_case = default_csv_profile();
  wrong_case.columns[2].field = "Title";
  auto r = export_metadata_csv(services().file_io(), pool(), {kIdA}, path, wrong_case);
  EXPECT_EQ(r.error(), coded_error_code_only(err::definitionsInvalid));
  EXPECT_FALSE(fs::exists(path));
}

// The set's title, country, mature flag and price win over the asset's values, while its keywords
// and the aiGeneratedPeople flag still follow the asset. That gives "set title,own,,No,Yes,40".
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
  // The false in each pair says that the slot does not follow the asset but has a value of its
  // own.
  set.title = {false, "set title"};
  // An own value may be empty: the country cell must then be empty and not fall back to DE.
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

  // The price column is filled from the set's extra values, so it is empty in the cases without a
  // set.
  CsvExportProfile p = profile_of({new_csv_export_column("title", "t"), new_keywords_column("k"),
                                   new_csv_export_column("country", "c"), new_yes_no_column("mature", "m"),
                                   new_yes_no_column("aiGeneratedPeople", "p"),
                                   new_csv_export_column("licenseSRElPrice", "price")},
                                  ",", false);
  const fs::path path = out_ / "o.csv";
  struct Case {
    // The name may be that of a set or of a stock. "Alpha" leads to alpha-set through the stock's
    // current subject, and a name of blanks counts as none.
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
    EXPECT_EQ(ok(export_metadata_csv(services().file_io(), pool(), {kIdA}, path, p)), 1u);
    EXPECT_EQ(test::read_text(path), c.expected) << c.set.value_or("none");
  }
}

// Four selected ids give three records, and each record shows a different source winning: a draft,
// committed text, or the primary set.
TEST_F(CsvExportTest, EachRecordHasTheValuesInForceOnItsGroup) {
  // pic.jpg and pic.eps are one compound asset: the eps describes it and keeps its
  // id, the jpg is its preview.
  add_file(kIdA, "pic.jpg");
  add_file(kIdB, "pic.eps");
  add_file(kIdC, "solo.png");
  // A fourth id in the same form as the three shared ones.
  const std::string kIdD = "44444444-4444-4444-8444-444444444444";
  add_file(kIdD, "from-set.jpg");

  // The group's committed text gives way to its draft as a whole.
  ok(db::write_committed_metadata(pool(), models::AssetMetadata{kIdB, "committed", "kept?", {"c1", "c2"}},
                                  revision_));
  // The draft has no description, and the cell stays empty: "kept?" does not shine through, nor do
  // the committed keywords.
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
  // The draft leaves mature unset, and this hides the committed true, so the cell is No. The draft
  // has no say over releases, so r1.pdf remains.
  common.country = "SE";
  ok(db::store_common_metadata_draft(pool(), common));

  // Asks for the jpg member, so the compound asset shows pic.jpg here while its plain name column
  // shows pic.eps. An asset without a jpg falls back to its main name.
  CsvExportColumn jpg_name = new_csv_export_column("fileName", "jpg");
  jpg_name.extension_names = "jpg";
  const CsvExportProfile p =
      profile_of({new_csv_export_column("assetId", "id"), new_csv_export_column("fileName", "name"), jpg_name,
                  new_csv_export_column("title", "t"), new_csv_export_column("description", "d"),
                  new_keywords_column("k"), new_csv_export_column("country", "c"), new_yes_no_column("mature", "m"),
                  new_csv_export_column("releases", "r")},
                 ";", false);
  const fs::path path = out_ / "o.csv";
  // The selection names the group twice, first by its preview and later by its main file. It is
  // written once, where the preview stood, under the main file's id.
  EXPECT_EQ(ok(export_metadata_csv(services().file_io(), pool(), {kIdA, kIdC, kIdB, kIdD}, path, p)), 3u);
  EXPECT_EQ(test::read_text(path), std::string(kIdB) + ";pic.eps;pic.jpg;drafted;;d1;;No;\n" + kIdC +
                                       ";solo.png;solo.png;solo;solo text;s1,s2;SE;No;r1.pdf\n" + kIdD +
                                       ";from-set.jpg;from-set.jpg;set title;;k1,k2;;No;\n");
}

// Duplicates must be recognized across the whole selection and not just among neighbouring ids,
// also when the export works through it in pieces.
TEST_F(CsvExportTest, AGroupNamedAgainFarLaterIsWrittenOnceAtItsFirstPlace) {
  add_file(kIdA, "pic.jpg");
  add_file(kIdB, "pic.eps");
  add_file(kIdC, "solo.png");
  // Thousands of ids without a row between the two names of the group.
  std::vector<std::string> ids = {kIdC, kIdA};
  // These ids have no row, so they put distance between the two names without adding records.
  for (int i = 0; i < 5000; ++i) ids.push_back("gone-" + std::to_string(i));
  ids.push_back(kIdB);
  ids.push_back(kIdC);
  const fs::path path = out_ / "o.csv";
  // Of 5004 ids, two records remain: the lone file and the group, in the order of their first
  // mention.
  EXPECT_EQ(ok(export_metadata_csv(services().file_io(), pool(), ids, path,
                                   profile_of({new_csv_export_column("assetId", "id")}))),
            2u);
  EXPECT_EQ(test::read_text(path), std::string("id\n") + kIdC + "\n" + kIdB + "\n");
}

// One CSV record as the export's dialect writes it, built here without the writer.
std::string csv_record(const std::vector<std::string>& fields, char separator) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += separator;
    const std::string& f = fields[i];
    // A field without the separator, a quote or a line break is written bare. The semicolon is
    // therefore plain text under a comma.
    if (f.find_first_of(std::string{separator, '"', '\r', '\n'}) == std::string::npos) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      // A quote inside a quoted field is written twice, so a"b becomes "a""b".
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  // A record of one empty field would otherwise be a blank line, which many readers skip.
  if (fields.size() == 1 && fields[0].empty()) out += "\"\"";
  return out + "\n";
}

// A delimiter other than the semicolon or the tab means a comma, as the export itself treats it.
char separator_of(const CsvExportProfile& p) { return p.delimiter == ";" ? ';' : p.delimiter == "\t" ? '\t' : ','; }

// Awkward rows written raw, and the export's file as the single readers would
// make it: each asset read on its own and its cells mapped one by one.
class CsvExportReadersTest : public CsvExportTest {
 protected:
  // An asset row at `path`, grouped as cataloguing groups it unless `keyed` is false.
  void asset(const std::string& id, const std::string& path, int type = 1, bool keyed = true) {
    // Grouping rests on the basename key. An empty key leaves the row outside any group, the state
    // that a row which was not keyed is in.
    exec_ok(db_, "INSERT INTO assets(id,root_folder,parent_folder,filename,full_path,asset_type,file_size,"
                 "modified_at_utc,indexed_at_utc,basename_key) VALUES(" +
                     q(id) + ",'/m','/m'," + q(fs::path(path).filename().string()) + "," + q(path) + "," +
                     std::to_string(type) + ",7,'t','t'," + q(keyed ? basename_key_of_str(path) : "") + ")");
  }
  void text(const std::string& id, const std::string& title, const std::string& description,
            const std::string& keywords_json) {
    // Writes the tables directly, with the keyword list as raw JSON text, so that odd spacing,
    // escapes or a list that does not read can be stored as they are.
    exec_ok(db_, "INSERT INTO asset_metadata(asset_id,title,description) VALUES(" + q(id) + "," + q(title) + "," +
                     q(description) + ")");
    exec_ok(db_, "INSERT INTO asset_keyword_lists(asset_id,keywords_json) VALUES(" + q(id) + "," +
                     q(keywords_json) + ")");
  }
  // Makes an SQL string literal by doubling single quotes: it's becomes 'it''s'.
  static std::string q(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'') out += '\'';
      out += c;
    }
    return out + "'";
  }

  // An id's group record and the values in force on it, each read on its own.
  struct Single {
    // The record of the whole group, members included, whichever of its ids was asked for.
    models::Asset asset;
    models::AssetMetadata metadata;
    models::CommonMetadata common;
  };
  // Remembers the answer per id, also the empty one for an id without a row. The returned
  // reference stays valid while more ids are added, since inserting into a std::map does not move
  // its elements.
  const std::optional<Single>& single_of(const std::string& id) {
    auto it = singles_.find(id);
    if (it != singles_.end()) return it->second;
    std::optional<Single> single;
    std::vector<models::Asset> group = ok(db::load_assets_with_members(pool(), {id}));
    if (!group.empty()) {
      // The group's id can differ from the id asked for, and the texts belong to the group's:
      // asking for g-jpg reads the metadata of g-png.
      const std::string& primary = group[0].id;
      single = Single{group[0], ok(db::load_metadata_with_draft(pool(), primary)),
                      ok(db::load_common_metadata_with_draft(pool(), primary))};
    }
    return singles_.emplace(id, std::move(single)).first->second;
  }
  // Filled on first use and not refreshed, so a test must finish writing its catalog rows before
  // the first call of expected().
  std::map<std::string, std::optional<Single>> singles_;
  // Keyed by set and group, so profiles that share a set read it once.
  std::map<std::pair<std::string, std::string>, models::MetadataSetDraft> sets_;  // (set, asset id)

  // What the export should write: each id's group read on its own, once, at the
  // place of its first mention, with its values and its set read one by one.
  std::string expected(const std::vector<std::string>& ids, const CsvExportProfile& profile, std::size_t& records) {
    // Blanks alone count as no set. A stock's name is exchanged for its current subject if it has
    // one; any other name is taken as the set's own.
    std::optional<std::string> set_name;
    if (profile.metadata_set && !trim_unicode_whitespace(*profile.metadata_set).empty()) {
      set_name = *profile.metadata_set;
      for (const models::StockDefinition& s : ok(db::get_stock_definitions(pool())))
        if (s.name == *profile.metadata_set && !s.current_subject.empty()) set_name = s.current_subject;
    }
    const char sep = separator_of(profile);
    std::string out;
    std::vector<std::string> fields;
    if (profile.include_header) {
      for (const CsvExportColumn& c : profile.columns) fields.push_back(c.header);
      out += csv_record(fields, sep);
    }
    // Holds group ids and not the selected ids, so a second member of a group is recognized as
    // already written.
    std::unordered_set<std::string> written;
    for (const std::string& id : ids) {
      const std::optional<Single>& single = single_of(id);
      // Skips ids without a row as well as groups that have their record, which keeps the first
      // mention's place.
      if (!single || !written.insert(single->asset.id).second) continue;
      const models::Asset& a = single->asset;
      models::AssetMetadata metadata = single->metadata;
      models::CommonMetadata common = single->common;
      const models::MetadataSetDraft* set = nullptr;
      if (set_name) {
        auto it = sets_.find({*set_name, a.id});
        if (it == sets_.end())
          it = sets_.emplace(std::pair{*set_name, a.id}, ok(db::load_effective_metadata_set(pool(), a.id, *set_name)))
                   .first;
        set = &it->second;
        // Starts empty, so the record's title, description and keywords come from the set alone.
        // The common values are the group's, with the set's laid over them in place.
        models::AssetMetadata own;
        models::apply_metadata_set_values(*set, own, common);
        metadata = std::move(own);
      }
      fields.clear();
      for (const CsvExportColumn& c : profile.columns)
        fields.push_back(map_export_fields(a, metadata, common, set ? &set->extra : nullptr, profile, c));
      out += csv_record(fields, sep);
      // Adds to the caller's counter without resetting it, so the caller starts it at zero.
      ++records;
    }
    return out;
  }

  // Returns the built-in profiles, the default one, and two wide ones that between them use the
  // semicolon and the tab, a set named through a stock and a set named directly.
  std::vector<CsvExportProfile> profiles() {
    std::vector<CsvExportProfile> all = default_csv_export_profiles();
    all.push_back(default_csv_profile());
    // Every field, with the options that change cells, through a set named by a
    // stock definition.
    CsvExportProfile every = default_csv_profile();
    every.id = "every";
    every.delimiter = ";";
    // The blanks around the bar are part of the separator and must appear in the keyword cells.
    every.keyword_separator = " | ";
    every.metadata_set = "Dreamstime";
    every.columns.clear();
    // The headers get a tab and quotes, so they need quoting under all three dialects.
    for (const char* field :
         {"assetId", "fileName", "filePath", "title", "description", "keywords", "categories", "country", "dateTaken",
          "releases", "mature", "editorial", "aiGenerated", "aiGeneratedPeople", "loopedVideo", "alphaChannel",
          "render3d", "asIllustration", "licenseWEl", "licensePEl", "licenseSREl", "licenseSRElPrice", "static",
          "empty"})
      every.columns.push_back(new_csv_export_column(field, std::string(field) + "\t\"h\""));
    CsvExportColumn bare_name = new_csv_export_column("fileName", "bare");
    bare_name.include_extension = false;
    bare_name.transliterate_name = true;
    // Mixed case, a dot, both separators and a trailing comma: the list has to be read tolerantly
    // to find eps and png.
    bare_name.extension_names = " .EPS; png ,";
    CsvExportColumn keywords = new_keywords_column("k;");
    keywords.separator = ";";
    CsvExportColumn flag = new_yes_no_column("editorial", "e");
    // The texts differ from Yes and No, and one is empty, so a cell that used the defaults would
    // show.
    flag.true_value = "1";
    flag.false_value = "";
    CsvExportColumn releases = new_csv_export_column("releases", "r");
    releases.release_mode = "withoutExt";
    releases.space_to_hyphen = true;
    CsvExportColumn country = new_csv_export_column("country", "c");
    // NO is translated, while the empty text for SE leaves the code in place.
    country.mapping_values = std::map<std::string, std::string>{{"NO", "Norway"}, {"SE", ""}};
    CsvExportColumn date = new_csv_export_column("dateTaken", "d");
    date.value = "YYYY-MM-DD";
    // The columns are copied into the profile, so the pointers in this list are needed no longer
    // than the loop.
    for (CsvExportColumn* c : {&bare_name, &keywords, &flag, &releases, &country, &date}) every.columns.push_back(*c);
    all.push_back(every);
    // Copies the wide profile and changes only the set and the delimiter, so the same columns run
    // over other values.
    CsvExportProfile own_set = every;
    own_set.metadata_set = "shutterstock";
    own_set.delimiter = "\t";
    all.push_back(own_set);
    return all;
  }
};

// Compares the export, which reads many assets together, with a result put together from single
// reads. A row that the two ways treat differently shows as a difference in the file. The rows
// below are chosen for the places where such readers tend to part.
TEST_F(CsvExportReadersTest, EveryProfileWritesWhatTheSingleReadersGive) {
  // A compound asset of three files whose identity names the png, and a pair
  // whose names differ only in case.
  asset("g-jpg", "/m/pic.jpg");
  asset("g-eps", "/m/pic.eps", 3);
  asset("g-png", "/m/pic.png");
  // The stored identity names the png, although a vector file is in the group too. The group's
  // record must therefore carry g-png as its id.
  exec_ok(db_, "INSERT INTO logical_asset_identities(root_folder,basename_key,asset_id,updated_at_utc) VALUES('/m'," +
                   q(basename_key_of_str("/m/pic.jpg")) + ",'g-png','2026-01-02')");
  // Two files whose paths differ only in the case of the extension, which makes them one group.
  asset("c-upper", "/m/case.JPG");
  asset("c-lower", "/m/case.jpg");
  text("g-png", "group title", "group text", R"(["png"])");
  text("c-lower", "lower", "", "[]");
  // Text that needs quoting in every dialect, and keyword lists in every shape.
  asset("q", "/m/Щука \"quoted\", name.jpg");
  text("q", "a, \"b\"; c\td", "line one\nline two\r\nend", R"([ "sun" , "a\"b" ,"c\\d", "\u00e9t\u00e9", "")"
                                                           R"(, "\ud83d\ude00", "tab\tin", "ünï;cödé", "x,y" ])");
  // Empty title and description with a keyword list spread over lines: the blanks between the JSON
  // tokens must not reach the cell.
  asset("w", "/m/w.jpg");
  text("w", "", "", " [\n\"spaced\"\t,\"out\"\r\n] ");
  // A draft over committed text; a draft whose keywords do not read keeps none.
  asset("d", "/m/d.png");
  text("d", "committed", "committed text", R"(["c1","c2"])");
  // The draft's empty description hides the committed one, since a draft replaces the text as a
  // whole.
  exec_ok(db_, R"(INSERT INTO metadata_drafts(asset_id,title,description,keywords_json) VALUES('d','drafted','',)"
               R"('["d1","d2"]'))");
  asset("bad-draft", "/m/bad-draft.png");
  text("bad-draft", "committed", "", R"(["kept?"])");
  // The number in the list keeps the draft's keywords from being read. The draft still counts, so
  // the committed "kept?" does not come back.
  exec_ok(db_, "INSERT INTO metadata_drafts(asset_id,title,description,keywords_json) VALUES('bad-draft','t','',"
               "'[\"a\",1]')");
  // No committed text: the primary set's, keywords given as text.
  asset("p", "/m/p.jpg");
  // The keywords are one string with commas here and not a JSON array.
  exec_ok(db_, R"(INSERT INTO asset_metadata_sets(asset_id,metadata_set,json_blob) VALUES('p','',)"
               R"('{"title":"primary","description":"from set","keywords":"k1, k2"}'))");
  // A lone file without a group key, a vector and a video.
  asset("lone", "/m/lone.ai", 3, false);
  asset("vec", "/m/vec.svg", 3);
  asset("vid", "/m/vid.mov", 2);
  // Common rows: committed, committed with a draft over it, draft only, and
  // lists that do not read.
  exec_ok(db_, R"(INSERT INTO asset_common_metadata(asset_id,country,mature,editorial,ai_generated,render_3d,)"
               R"(as_illustration,categories_json,releases_json,release_json,date_taken,raw_json) VALUES('q','NO',1,0,)"
               R"(NULL,1,1,'["NA","TR_AI","BU_FI"]','["model one.pdf",{"title":"prop release.pdf"},{"name":"n"},)"
               R"(7,{"other":1}]','{"kind":"model"}','2024-05-06T07:08:09.120+02:00','{"x":1}'))");
  // The committed row has a date that is no timestamp; the draft stored next covers it with a
  // proper one.
  exec_ok(db_, R"(INSERT INTO asset_common_metadata(asset_id,country,mature,categories_json,releases_json,)"
               R"(date_taken) VALUES('d','SE',0,'["AN"]','["r.pdf"]','not a date'))");
  exec_ok(db_, R"(INSERT INTO common_metadata_drafts(asset_id,country,editorial,ai_generated,categories_json,)"
               R"(date_taken) VALUES('d',NULL,1,1,'["ED_MI","AN"]','2023-01-02T03:04:05Z'))");
  exec_ok(db_, R"(INSERT INTO common_metadata_drafts(asset_id,country,mature,categories_json) VALUES('vec','DE',1,)"
               R"('["AB", "\u0041N"]'))");
  // A number among the categories, and an object where a list of releases belongs.
  exec_ok(db_, R"(INSERT INTO asset_common_metadata(asset_id,categories_json,releases_json) VALUES('g-png',)"
               R"('[1,"NA"]','{"not":"a list"}'))");
  // Stock sets: stored documents, a draft, and a draft that does not read.
  exec_ok(db_, R"(INSERT INTO asset_metadata_sets(asset_id,metadata_set,json_blob) VALUES('q','shutterstock',)"
               R"('{"title":"ss title","keywords":["s1","s,2"],"mature":false,"caseNumber":12}'))");
  exec_ok(db_, R"(INSERT INTO asset_metadata_sets(asset_id,metadata_set,json_blob) VALUES('q','dreamstime',)"
               R"('{"description":"dt text","licenseWEl":false,"licenseSRElPrice":25,"categories":["NA_SK"]}'))");
  // The stored document is no JSON, yet the set can be loaded below and given a draft.
  exec_ok(db_, R"(INSERT INTO asset_metadata_sets(asset_id,metadata_set,json_blob) VALUES('d','shutterstock',)"
               R"('not json'))");
  // Loads the set as it stands and changes two slots; the false makes each a value of the set's
  // own.
  models::MetadataSetDraft set = ok(db::load_effective_metadata_set(pool(), "d", "shutterstock"));
  set.description = {false, "drafted set text"};
  set.editorial = {false, false};
  ok(db::store_metadata_set_draft(pool(), set));
  // The draft's text is cut off after its first brace, so it cannot be parsed.
  exec_ok(db_, "INSERT INTO metadata_set_drafts(asset_id,metadata_set,fields_json) VALUES('vec','dreamstime','{')");

  // Names q twice, all members of both groups, and one id without a row.
  std::vector<std::string> ids = {"q", "missing", "g-jpg", "c-upper", "w", "g-eps", "d", "bad-draft", "p", "lone",
                                  "q", "vec", "vid", "c-lower", "g-png"};
  // Two profiles also over more than one piece of the streamed export, a group
  // named on both sides.
  std::vector<std::string> long_ids(ids.begin(), ids.begin() + 5);
  // One transaction for the thousands of inserts, which would otherwise each be committed on their
  // own.
  exec_ok(db_, "BEGIN");
  for (int i = 0; i < 2100; ++i) {
    const std::string id = "f" + std::to_string(i);
    asset(id, "/m/f/" + id + ".jpg");
    // One filler in three has text; the others exercise assets without any metadata row between
    // those that have it.
    if (i % 3 == 0) text(id, "filler " + std::to_string(i), "", R"(["f"])");
    long_ids.push_back(id);
  }
  exec_ok(db_, "COMMIT");
  long_ids.insert(long_ids.end(), ids.begin() + 5, ids.end());

  const fs::path path = dir_ / "o.csv";
  for (const CsvExportProfile& p : profiles()) {
    for (const std::vector<std::string>* selection : {&ids, &long_ids}) {
      // The long selection runs with two profiles, which keeps the test's time down while still
      // covering an export with and without a set.
      if (selection == &long_ids && p.id != "default" && p.id != "every") continue;
      SCOPED_TRACE(p.id + " over " + std::to_string(selection->size()) + " ids");
      std::size_t records = 0;
      // Computed before the export, through the single readers and their caches.
      const std::string want = expected(*selection, p, records);
      // The groups of three and of two files are one record each.
      EXPECT_EQ(records, selection->size() - 5);
      auto written = export_metadata_csv(services().file_io(), pool(), *selection, path, p);
      ASSERT_TRUE(written.ok()) << written.error();
      EXPECT_EQ(*written, records);
      const std::string got = test::read_text(path);
      // A plain comparison with a report of its own, because a failed EXPECT_EQ would print both
      // files in full.
      if (got != want) {
        // The first record that differs, rather than two files of thousands of lines.
        std::size_t at = 0;
        while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
        const std::size_t line = want.rfind('\n', at) == std::string::npos ? 0 : want.rfind('\n', at) + 1;
        ADD_FAILURE() << "expected: " << want.substr(line, 300) << "\nwritten:  " << got.substr(line, 300);
      }
    }
  }
}

// A committed keyword list that does not read fails the whole export with the reader's own error,
// unlike such a list in a draft, and the earlier file stays.
TEST_F(CsvExportReadersTest, AKeywordListThatDoesNotReadFailsTheExportAsItsReaderDoes) {
  asset("a", "/m/a.jpg");
  text("a", "fine", "", R"(["fine"])");
  const fs::path path = dir_ / "o.csv";
  test::write_text(path, "earlier\n");
  // A number among the strings, a nested list, and invalid UTF-8: the byte C3 opens a two-byte
  // sequence that 28 does not continue.
  for (const std::string list : {R"(["a",2])", R"([["nested"]])", "[\"bad \xC3\x28 byte\"]"}) {
    SCOPED_TRACE(list);
    asset("b", "/m/b.jpg");
    text("b", "", "", list);
    // Takes the reader's error for the same row, so the comparison below does not depend on its
    // wording.
    auto single = db::load_effective_metadata_many(pool(), {"b"});
    ASSERT_FALSE(single.ok());
    // The asset with a good list comes first, and still nothing of it may reach the target.
    auto r = export_metadata_csv(services().file_io(), pool(), {"a", "b"}, path, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), single.error());
    EXPECT_EQ(test::read_text(path), "earlier\n");
    // Frees the id, so that the next list can be stored under it again.
    exec_ok(db_, "DELETE FROM assets WHERE id = 'b'");
  }
}

// Batch file names carry the local time, so this fixture pins the time zone and the moment of the
// export, which makes the names predictable.
class CsvBatchExportTest : public CsvExportTest {
 protected:
  void SetUp() override {
    CsvExportTest::SetUp();
    // The zone belongs to the whole process and has to be put back afterwards. The text is copied,
    // because the pointer from getenv may not survive the setenv below.
    const char* tz = ::getenv("TZ");
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC-05:30", 1);  // 5 h 30 min east of UTC
    ::tzset();
  }
  void TearDown() override {
    // A variable that was not set before is removed again, since an empty TZ is not the same as
    // none.
    if (saved_tz_)
      ::setenv("TZ", saved_tz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
    CsvExportTest::TearDown();
  }
  // 2025-03-14T04:00:05Z, 09:30:05 on the test's local clock.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::from_time_t(1741924805);
  // Empty when TZ was not set before the test.
  std::optional<std::string> saved_tz_;
};

// A batch does not overwrite: a name that is taken gets the next free number, whether an earlier
// batch or a profile of the same batch took it.
TEST_F(CsvBatchExportTest, OneFilePerProfileUnderFreeNames) {
  add_file(kIdA, "a.jpg");
  draft(kIdA, "Sun");
  EXPECT_EQ(csv_batch_stamp(now_), "25-03-14-09-30-05");

  // Another batch of the same second already wrote the first name.
  test::write_text(out_ / "25-03-14-09-30-05-adobe-stock.csv", "other batch\n");
  std::vector<CsvExportProfile> profiles = default_csv_export_profiles();
  // Picked by position in the built-in list; the expected file names below depend on these two
  // places.
  const CsvExportProfile adobe = profiles[4];
  const CsvExportProfile basic = profiles[0];
  CsvBatchExportResult r =
      ok(export_metadata_csv_batch(services().file_io(), pool(), {kIdA}, out_.string(), {adobe, basic, adobe}, now_));
  // Counts the assets and not the files: one asset written through three profiles is 1.
  EXPECT_EQ(r.asset_count, 1u);
  // The files are listed in the order of the profiles. The first adobe file becomes -2 because of
  // the other batch, and the second becomes -3.
  EXPECT_EQ(r.files, (std::vector<std::string>{(out_ / "25-03-14-09-30-05-adobe-stock-2.csv").string(),
                                               (out_ / "25-03-14-09-30-05-basic-metadata.csv").string(),
                                               (out_ / "25-03-14-09-30-05-adobe-stock-3.csv").string()}));
  EXPECT_EQ(test::read_text(out_ / "25-03-14-09-30-05-adobe-stock.csv"), "other batch\n");
  EXPECT_EQ(test::read_text(r.files[1]), "Filename,Title,Description,Keywords\na.jpg,Sun,,\n");
  EXPECT_EQ(test::read_text(r.files[0]), test::read_text(r.files[2]));
  // Three files of this batch and the one that was there before.
  EXPECT_EQ(folder_names(out_).size(), 4u);  // no temporary file left
}

// A killed batch left its files' temporaries under its own second's names: a later
// batch clears those of its profiles' files, of any second, whose writer is dead.
TEST_F(CsvBatchExportTest, ABatchClearsWhatAKilledBatchLeftOfItsProfilesFiles) {
  add_file(kIdA, "a.jpg");
  const std::string dead = std::to_string(test::ended_process_id());
  // Both carry another second's stamp, and one has the number of a second attempt. Neither keeps a
  // dead writer's file from being cleared.
  const std::string gone[] = {"24-12-31-23-59-59-basic-metadata.csv." + dead + ".1.tmp",
                              "24-12-31-23-59-59-basic-metadata-2.csv." + dead + ".2.tmp"};
  // Each name misses one condition: the profile, the dead writer, or a complete stamp at the
  // front. The third has five parts in its stamp where a batch writes six, and the last has none.
  const std::string kept[] = {
      "24-12-31-23-59-59-adobe-stock.csv." + dead + ".3.tmp",  // a profile not in this batch
      "24-12-31-23-59-59-basic-metadata.csv." + std::to_string(::getpid()) + ".4.tmp",  // being written
      "24-12-31-23-59-basic-metadata.csv." + dead + ".5.tmp",  // no batch's name
      "basic-metadata.csv." + dead + ".6.tmp"};
  for (const std::string& name : gone) test::write_text(out_ / name, "x");
  for (const std::string& name : kept) test::write_text(out_ / name, "x");
  ok(export_metadata_csv_batch(services().file_io(), pool(), {kIdA}, out_.string(),
                               {default_csv_export_profiles()[0]}, now_));
  std::vector<std::string> expected(std::begin(kept), std::end(kept));
  // The batch's own file joins the kept ones, and the list is sorted again because the folder
  // listing is.
  expected.push_back("25-03-14-09-30-05-basic-metadata.csv");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folder_names(out_), expected);
}

// The batch checks its directory, the number of profiles and all of the profiles before it writes.
// In {basic, invalid} the good first profile therefore leaves no file either.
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
    auto r = export_metadata_csv_batch(services().file_io(), pool(), {kIdA}, c.directory, c.profiles, now_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // Holds for all the cases together, as none of them may have left even a temporary file.
  EXPECT_TRUE(fs::is_empty(out_));
}

// Files are finished one after the other, so those before the failure are complete and stay, while
// the failing one disappears.
TEST_F(CsvBatchExportTest, AFailedProfileKeepsTheFilesBeforeItAndLeavesNoPartialFile) {
  add_file(kIdA, "a.jpg");
  const std::vector<CsvExportProfile> all = default_csv_export_profiles();
  // Counts calls of the hook. With one asset a file has one row, so the second call belongs to the
  // second file.
  int files_started = 0;
  CsvExportHooks failing;
  failing.after_row = [&](std::size_t) -> Status {
    return ++files_started == 2 ? Status{Error{"no space left"}} : ok_status();
  };
  auto r =
      export_metadata_csv_batch(services().file_io(), pool(), {kIdA}, out_.string(), {all[0], all[1]}, now_, failing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), coded_error(err::csvWrite, "no space left"));
  EXPECT_EQ(folder_names(out_), std::vector<std::string>{"25-03-14-09-30-05-basic-metadata.csv"});
}

// Puts a recorder around the file operations of the batch fixture, so that a test can check their
// order and not just the files that result.
class CsvExportThroughTheSeam : public db::testing::RecordingSeam<CsvBatchExportTest> {
 protected:
};

// Each file is flushed while still held open under its temporary name, then moved
// onto its name through the context's seam, both of the replace grade: the single
// export replaces what is there, the batch never does and takes the next name.
TEST_F(CsvExportThroughTheSeam, TheFlushThenTheRenameOfEachExport) {
  add_file(kIdA, "a.jpg");
  draft(kIdA, "Sun");
  const CsvExportProfile basic = default_csv_export_profiles()[0];
  const fs::path single = out_ / "single.csv";
  const fs::path free_name = out_ / "25-03-14-09-30-05-basic-metadata.csv";
  // The cases run in this order for a reason: the second one creates the file that makes the name
  // taken in the third.
  struct Case {
    std::string name;
    std::function<Status()> run;
    // The targets of the moves after the flush, and how each is moved.
    std::vector<std::pair<std::string, fs::path>> moves;
  } cases[] = {
      {"single export over an older file",
       [&] {
         // Makes sure that there is something to replace, which the plain rename must do.
         test::write_text(single, "older\n");
         auto r = export_metadata_csv(services().file_io(), pool(), {kIdA}, single, basic);
         return r.ok() ? ok_status() : Status{Error{r.error()}};
       },
       {{"rename", single}}},
      {"batch under a free name",
       [&] {
         auto r = export_metadata_csv_batch(services().file_io(), pool(), {kIdA}, out_.string(), {basic}, now_);
         return r.ok() ? ok_status() : Status{Error{r.error()}};
       },
       {{"rename_no_replace", free_name}}},
      {"batch after a taken name",
       [&] {
         // The first name is now in use, so the move onto it fails and a second one follows to the
         // name with -2. The same flushed temporary file serves both, hence a single flush.
         auto r = export_metadata_csv_batch(services().file_io(), pool(), {kIdA}, out_.string(), {basic}, now_);
         return r.ok() ? ok_status() : Status{Error{r.error()}};
       },
       {{"rename_no_replace", free_name}, {"rename_no_replace", out_ / "25-03-14-09-30-05-basic-metadata-2.csv"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the steps of the case before, so the counts below belong to this run alone.
    io_->clear();
    const Status ran = c.run();
    ASSERT_TRUE(ran.ok()) << ran.error();
    const std::vector<quillet::test::FileStep> steps = io_->steps_in(out_);
    // The last move is the one that succeeded, so its target holds the finished export.
    EXPECT_EQ(test::read_text(c.moves.back().second), "Filename,Title,Description,Keywords\na.jpg,Sun,,\n");
    // One flush and then the moves, with a refused move counted too: the third case has three
    // steps.
    EXPECT_EQ(steps.size(), 1 + c.moves.size());
    // Leaves this case before the indexing below could run past the end, while the other cases
    // still run.
    if (steps.size() != 1 + c.moves.size()) continue;
    // The flush has to come before the move. Otherwise a crash could leave the final name on a
    // file whose content never reached the disk.
    EXPECT_EQ(steps[0].op, "flush_file");
    EXPECT_EQ(steps[0].grade, Durability::replace);
    EXPECT_FALSE(fs::exists(steps[0].path));  // the temporary file, moved away
    // Compares operation, target and grade together, so a batch that used the replacing rename
    // would fail here.
    for (std::size_t i = 0; i < c.moves.size(); ++i)
      EXPECT_EQ(steps[1 + i], (quillet::test::FileStep{c.moves[i].first, c.moves[i].second, Durability::replace}));
  }
}

}  // namespace
}  // namespace quillet::exchange::csv_exchange
