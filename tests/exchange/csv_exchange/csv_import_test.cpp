// CSV import detection and preview over a real catalog, through the commands as the
// front end calls them, and the matching and merging rules on their own.

#include "exchange/csv_exchange/csv_import.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "commands/command_test_support.h"
#include "db/repository/asset_test_support.h"
#include "db/repository/metadata/committed.h"
#include "lib/json/codec.h"
#include "models/settings/csv_export.h"
#include "support/temp_dir.h"

namespace quillet::exchange::csv_exchange {
namespace {

using db::testing::asset_at;
using db::testing::exec_ok;
using models::Asset;
using Strings = std::vector<std::string>;

// The result refers into `all`, so the vector must outlive it. An unknown id throws, which fails
// the test at once instead of yielding a dangling reference.
const CsvExportProfile& builtin(const std::vector<CsvExportProfile>& all, const std::string& id) {
  for (const auto& p : all)
    if (p.id == id) return p;
  throw std::runtime_error("no profile " + id);
}

// Gives each test a catalog holding A (a.jpg) and B (b.jpg) in folder /x, plus a temporary
// directory for its CSV files. Tests commit the current metadata first, then write a CSV file,
// then send a command and compare the reply.
class CsvImportTest : public quillet::testing::CommandFixture<db::testing::AssetRepositoryFixture> {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    save({asset_at("A", "/x", "/x/a.jpg"), asset_at("B", "/x", "/x/b.jpg")});
  }
  // The ASSERT leaves this helper but not the calling test, so a failed write is reported and the
  // test carries on with the old values.
  void commit(const std::string& id, const std::string& title, const std::string& description, const Strings& kw) {
    models::AssetMetadata m{id, title, description, kw};
    ASSERT_TRUE(db::write_committed_metadata(db_, m, revision_).ok());
  }
  // The counter gives each call its own name (f1.csv, f2.csv), so one test can hold several files
  // without overwriting an earlier one.
  std::string csv(const std::string& bytes) {
    const auto p = files_ / ("f" + std::to_string(++n_) + ".csv");
    test::write_text(p, bytes);
    return p.string();
  }
  // The path goes through the JSON encoder because a raw backslash or quote in it would break the
  // hand-built request.
  shell::Reply detect(const Strings& ids, const std::string& path, const std::vector<CsvExportProfile>& profiles) {
    return call("detect_csv_import_format", R"({"assetIds":)" + json::to_json(ids) + R"(,"path":)" +
                                                json::to_json(path) + R"(,"profiles":)" + json::to_json(profiles) + "}");
  }
  // `options` is pasted in as raw JSON so that tests can also send arrays, numbers or unknown
  // modes. `extra` lands just before the closing brace and must therefore start with its own
  // comma.
  shell::Reply preview(const Strings& ids, const std::string& path, const CsvExportProfile& profile,
                       const std::string& options, const std::string& extra = "") {
    return call("preview_metadata_csv", R"({"assetIds":)" + json::to_json(ids) + R"(,"path":)" +
                                            json::to_json(path) + R"(,"profile":)" + json::to_json(profile) +
                                            R"(,"options":)" + options + extra + "}");
  }
  // A failure here is recorded but does not stop the test, and an empty preview comes back.
  // Callers therefore assert the row count before they index into `rows`.
  CsvImportPreview parsed(shell::Reply r) {
    auto got = json::from_value<CsvImportPreview>(ok_value(std::move(r)));
    EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error());
    return got.ok() ? *got : CsvImportPreview{};
  }
  // Returns the reply undecoded, so comparisons also pin down key order and number format. An
  // error reply is recorded as a failure and becomes an empty string.
  std::string text(shell::Reply r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : std::string();
  }

  db::CommittedKeywordsRevision revision_;
  test::TempDir files_;
  int n_ = 0;
  // Kept as a member so that the references handed out by `builtin` stay valid for the whole test.
  const std::vector<CsvExportProfile> builtins_ = default_csv_export_profiles();
};

TEST_F(CsvImportTest, DetectsTheProfileThatWroteTheFileWithAndWithoutItsHeader) {
  // Four cells once the quotes are honoured: a.jpg, then Sun, "sea" with its comma and quotes,
  // then Calm, then sun,sea. Splitting at every comma would give six pieces and no longer fit a
  // four-column profile.
  const std::string body = "a.jpg,\"Sun, \"\"sea\"\"\",Calm,\"sun,sea\"\n";
  EXPECT_EQ(text(detect({"A"}, csv("Filename,Title,Description,Keywords\n" + body), builtins_)),
            R"({"profileId":"builtin-basic","score":1.0,"noHeader":false})");
  // Without the header the same profile still wins, but at a lower score, because the first record
  // no longer repeats its column names.
  EXPECT_EQ(text(detect({"A"}, csv(body), builtins_)),
            R"({"profileId":"builtin-basic","score":0.6875,"noHeader":true})");
}

TEST_F(CsvImportTest, DetectionEdges) {
  std::vector<CsvExportProfile> many(201, builtins_.front());
  const std::string missing = (files_ / "absent.csv").string();
  // With no profiles to choose from, the answer is a plain "no match" even though the file does
  // not exist.
  EXPECT_EQ(text(detect({"A"}, missing, {})), R"({"profileId":null,"score":0.0,"noHeader":false})");
  // The oversized list of repeated profiles is refused before the missing file is noticed;
  // otherwise this would be a csvRead error as on the next check.
  EXPECT_EQ(error_of(detect({"A"}, missing, many)), "quillet:definitionsInvalid");
  EXPECT_EQ(error_of(detect({"A"}, missing, builtins_)), "quillet:csvRead|No such file or directory (os error 2)");
  // An empty file has no first record to compare, which counts as no match and not as an error.
  EXPECT_EQ(text(detect({"A"}, csv(""), builtins_)), R"({"profileId":null,"score":0.0,"noHeader":false})");
  // The byte FF cannot occur in UTF-8. It sits after a good header and a good row, yet the whole
  // detection fails, whereas the preview lists such a record and goes on. Only the prefix is
  // compared, leaving the detail text free.
  EXPECT_EQ(error_of(detect({"A"}, csv("Filename\nok\n\xFF\n"), builtins_)).rfind("quillet:csvRead|", 0), 0u);
}

TEST_F(CsvImportTest, DelimiterIsTheOneThatSplitsTheFirstRecordMost) {
  struct Case {
    std::string bytes;
    char expected;
  };
  // In the first case the semicolon gives three cells and the comma two, so the semicolon wins. In
  // the second both give two and the comma takes the tie. Empty input also falls back to the
  // comma, and bytes that are not UTF-8 cause no error here.
  const Case cases[] = {
      {"a;b;c,d\n", ';'}, {"a,b;c\n", ','}, {"a\tb\tc;d\n", '\t'}, {"", ','}, {"\xFF,\xFF;\xFF\n", ','},
  };
  for (const auto& c : cases) {
    auto got = sniff_csv_delimiter(csv(c.bytes));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.expected) << c.bytes;
  }
}

TEST(CsvImportScoring, TiesHeaderMatchesAndGuesses) {
  // A header called "Name" becomes a file-name column; any other header becomes a title column.
  auto profile = [](std::string id, bool built_in, std::vector<std::string> headers, std::string delimiter = ",") {
    CsvExportProfile p;
    p.id = std::move(id);
    p.built_in = built_in;
    p.delimiter = std::move(delimiter);
    for (auto& h : headers) p.columns.push_back(new_csv_export_column(h == "Name" ? "fileName" : "title", h));
    return p;
  };
  // Equal points: the built-in one beats the user's whatever the order; two of a kind, the later.
  const Strings first = {"x", "y"};
  // None of the headers match x or y, and column counts and delimiters are the same, so all four
  // score alike. The list ends with a user profile on purpose: a rule of "last one wins" alone
  // would pick user2 and not b2.
  const std::vector<CsvExportProfile> tie = {profile("user", false, {"A", "B"}), profile("b1", true, {"C", "D"}),
                                             profile("b2", true, {"E", "F"}), profile("user2", false, {"G", "H"})};
  EXPECT_EQ(best_matching_csv_profile(tie, first, {}, ',')->profile->id, "b2");
  EXPECT_FALSE(best_matching_csv_profile({}, first, {}, ',').has_value());

  // Header cells are compared trimmed and lower-cased; a differing one costs 10 points.
  const auto p = profile("p", false, {"Name", "Überschrift"}, ";");
  EXPECT_EQ(csv_profile_match_score(p, {"  NAME ", "ÜBERSCHRIFT"}, {}, ';'), 26);
  // The differing header takes 26 down to 16. The wrong delimiter and the guess that agrees with
  // the file-name column together add 2, giving 18.
  EXPECT_EQ(csv_profile_match_score(p, {"Name", "Other"}, {0, std::nullopt}, ','), 18);
  // One cell against two columns drops the score to 4, although the header that is there and the
  // delimiter both match.
  EXPECT_EQ(csv_profile_match_score(p, {"Name"}, {0, std::nullopt}, ';'), 4);
  EXPECT_EQ(count_header_matches(p.columns, {"name"}), 1u);

  // The rightmost of equal counts; names only count when the set holds them.
  const std::vector<Strings> records = {{"a.jpg", "x, y", "p;q", "A.JPG "}, {"b.jpg", "", "", ""}};
  const auto guess = guess_csv_column_roles(records, {"a.jpg", "b.jpg"});
  EXPECT_EQ(guess.file_name, 0u);
  EXPECT_EQ(guess.keywords, 2u);
  const auto none = guess_csv_column_roles(records, {});
  EXPECT_FALSE(none.file_name.has_value());
}

TEST_F(CsvImportTest, NoHeaderFollowsHalfTheHeadersOrAKnownFileNameInTheFirstRow) {
  auto profile = [](std::vector<std::string> fields) {
    CsvExportProfile p;
    p.id = "p";
    for (std::size_t i = 0; i < fields.size(); ++i)
      p.columns.push_back(new_csv_export_column(fields[i], "H" + std::to_string(i)));
    return p;
  };
  struct Case {
    std::vector<std::string> fields;
    std::string first_row;
    bool no_header;
  };
  // Two of four headers in place is exactly half and counts as a header; two of five and one of
  // four fall short. A profile with no columns reports no header, though zero of zero could also
  // pass as half.
  const Case cases[] = {
      {{"fileName", "title", "description", "keywords"}, "H0,H1,x,y", false},
      {{"fileName", "title", "description", "keywords", "country"}, "H0,H1,x,y,z", true},
      {{"fileName", "title", "description", "keywords"}, "H0,x,y,z", true},
      // Half the headers in place, but the file-name cell names a selected asset.
      {{"title", "fileName"}, "H0,a.jpg\nH0,H1\n", true},
      {{}, "H0", true},
  };
  for (const auto& c : cases) {
    // A single profile is offered, so the reply can only concern that one. The score is ignored by
    // searching for the flag alone.
    const std::string reply = text(detect({"A"}, csv(c.first_row + "\n"), {profile(c.fields)}));
    EXPECT_NE(reply.find(c.no_header ? "\"noHeader\":true" : "\"noHeader\":false"), std::string::npos)
        << c.first_row << " -> " << reply;
  }
}

TEST_F(CsvImportTest, PreviewMergesMatchedRowsAndReportsTheOthers) {
  commit("A", "", "", {"SEA"});
  // The keyword cell splits at commas and semicolons, and the empty piece between the two
  // semicolons is dropped. "sea" is already present as SEA and "Sun" repeats "sun", so only "sun"
  // is added. The unmatched row stays in `rows` with its own error, while `errors` remains empty.
  const std::string path = csv("Filename,Title,Description,Keywords\na.jpg,,,\"sun, sea;; Sun\"\nzzz.jpg,,,\n");
  EXPECT_EQ(text(preview({"A"}, path, builtin(builtins_, "builtin-basic"), R"({"mergeMode":"appendEnd"})")),
            R"({"rows":[{"line":2,"fileName":"a.jpg","metadata":{"assetId":"A","title":"","description":"",)"
            R"("keywords":["SEA","sun"]},"changed":true,"error":null},)"
            R"({"line":3,"fileName":"zzz.jpg","metadata":null,"changed":false,"error":"quillet:csvFileNotFound"}],)"
            R"("changedCount":1,"errors":[]})");
}

TEST_F(CsvImportTest, MergeModesOverTheCurrentValues) {
  commit("A", "Old title", "Old text", {"SEA"});
  commit("B", "", "", {});
  const std::string path = csv("Filename,Title,Description,Keywords\na.jpg,New,,\"sun, sea;; Sun\"\nb.jpg,New,,x\n");
  struct Case {
    std::string options;
    std::string a_title, a_description;
    Strings a_keywords;
    bool a_changed;
  };
  // An empty description cell clears the old text under replaceAll but adds nothing, not even a
  // space, in the append modes. replaceAll keeps both "sun" and "Sun", since it does not fold
  // case. Options may also come as an array in field order, and an empty object behaves like
  // replaceAll.
  const Case cases[] = {
      {R"({"mergeMode":"replaceAll"})", "New", "", {"sun", "sea", "Sun"}, true},
      {R"({"mergeMode":"fillEmpty"})", "Old title", "Old text", {"SEA"}, false},
      {R"({"mergeMode":"appendStart"})", "New Old title", "Old text", {"sun", "SEA"}, true},
      {R"(["appendEnd"])", "Old title New", "Old text", {"SEA", "sun"}, true},
      {R"({})", "New", "", {"sun", "sea", "Sun"}, true},
  };
  for (const auto& c : cases) {
    const CsvImportPreview v = parsed(preview({"A", "B"}, path, builtin(builtins_, "builtin-basic"), c.options));
    ASSERT_EQ(v.rows.size(), 2u) << c.options;
    // Both optionals are checked first because the lines below dereference them.
    ASSERT_TRUE(v.rows[0].metadata && v.rows[1].metadata) << c.options;
    EXPECT_EQ(*v.rows[0].metadata, (models::AssetMetadata{"A", c.a_title, c.a_description, c.a_keywords}))
        << c.options;
    EXPECT_EQ(v.rows[0].changed, c.a_changed) << c.options;
    // B was empty: every mode takes the file's values.
    EXPECT_EQ(*v.rows[1].metadata, (models::AssetMetadata{"B", "New", "", {"x"}})) << c.options;
    // B changes in each mode, so the count is one plus one more if A changed.
    EXPECT_EQ(v.changed_count, c.a_changed ? 2u : 1u) << c.options;
  }
  EXPECT_FALSE(preview({"A"}, path, builtin(builtins_, "builtin-basic"), R"({"mergeMode":"sideways"})").ok());
  // An array with more elements than the options have fields is refused, not cut short.
  EXPECT_FALSE(preview({"A"}, path, builtin(builtins_, "builtin-basic"), R"(["replaceAll",false,1])").ok());
  EXPECT_NE(error_of(preview({"A"}, path, builtin(builtins_, "builtin-basic"), "7")).find("struct CsvImportOptions"),
            std::string::npos);
}

TEST_F(CsvImportTest, RowsMatchByIdThenByFileName) {
  // J and E share the stem "a" but differ in extension, which sets up the ambiguous cases. V and
  // VS are the two files of one compound asset.
  save({asset_at("J", "/y", "/y/a.jpg"), asset_at("E", "/z", "/z/a.eps"), asset_at("P", "/x", "/x/photo.jpg"),
        asset_at("V", "/v", "/v/art.jpg"), asset_at("VS", "/v", "/v/art.eps")});
  CsvExportProfile p;
  p.id = "ids";
  // Each file below consists of a single data row, which must not be taken for a header.
  p.include_header = false;
  p.columns = {new_csv_export_column("assetId", "Id"), new_csv_export_column("fileName", "File")};
  // A is left out on purpose: it is also called a.jpg, and selecting it would make that name
  // ambiguous instead of pointing to J.
  const Strings ids = {"J", "E", "P", "V"};
  struct Case {
    std::string row;
    bool ignore_extensions;
    std::string expected;  // asset id, or the error code
  };
  // Names compare without regard to case, and a full name is more exact than a stem: "a.jpg" finds
  // J, while "a" fits both J and E. Ignoring extensions reduces "a.jpg" to "a" and makes it
  // ambiguous again. With that option a folder prefix is dropped too, backslash included.
  const Case cases[] = {
      {"J,zzz", false, "J"},
      {"  J  ,zzz", false, "J"},
      {"j,zzz", false, "csvFileNotFound"},       // ids are exact
      {"B,photo.jpg", false, "P"},               // an id outside the selection falls back to the name
      {",PHOTO.JPG", false, "P"},
      {",photo", false, "P"},                    // the index holds stems
      {",photo.png", false, "csvFileNotFound"},
      {",photo.png", true, "P"},
      {",sub\\photo.png", true, "P"},
      {",sub\\photo.png", false, "csvFileNotFound"},
      {",a", false, "csvAmbiguousFile"},
      {",a.jpg", false, "J"},
      {",a.jpg", true, "csvAmbiguousFile"},
      // Either file of a compound asset names the one asset, under its primary's id.
      {",art.eps", false, "VS"},
      {",art.jpg", true, "VS"},
      {",", false, "csvFileNotFound"},
  };
  for (const auto& c : cases) {
    const std::string options = c.ignore_extensions ? R"({"ignoreExtensions":true})" : "{}";
    const CsvImportPreview v = parsed(preview(ids, csv(c.row + "\n"), p, options));
    ASSERT_EQ(v.rows.size(), 1u) << c.row;
    const CsvImportPreviewRow& row = v.rows[0];
    // Exactly one of the two must be set: a row carries either an error or merged metadata.
    ASSERT_NE(row.error.has_value(), row.metadata.has_value()) << c.row;
    // Drops the eight characters of "quillet:" so that error codes and asset ids can be compared
    // with the same field.
    const std::string got = row.error ? row.error->substr(8) : row.metadata->asset_id;
    EXPECT_EQ(got, c.expected) << c.row << " ignoreExtensions=" << c.ignore_extensions;
  }
}

TEST_F(CsvImportTest, BadRecordsAreListedWithTheirLineAndTheRestGoesOn) {
  commit("A", "T", "", {});
  const std::string path = csv("Filename,Title\n\"a.jpg\",\"two\nlines\"\nb.jpg,\xC3\x28\nb.jpg,ok\n");
  CsvExportProfile p;
  p.id = "p";
  p.columns = {new_csv_export_column("fileName", "Filename"), new_csv_export_column("title", "Title")};
  const CsvImportPreview v = parsed(preview({"A", "B"}, path, p, "{}"));
  ASSERT_EQ(v.rows.size(), 2u);
  EXPECT_EQ(v.rows[0].line, 2u);
  EXPECT_EQ(v.rows[0].metadata->title, "two\nlines");
  EXPECT_EQ(v.rows[1].line, 4u);
  EXPECT_EQ(v.rows[1].metadata->asset_id, "B");
  ASSERT_EQ(v.errors.size(), 1u);
  EXPECT_EQ(v.errors[0].rfind("quillet:csvRow|3: ", 0), 0u) << v.errors[0];

  // A row with no cell for a column leaves that value alone; a profile without
  // id and name columns cannot match anything.
  const CsvImportPreview short_row = parsed(preview({"A"}, csv("Filename,Title\na.jpg\n"), p, "{}"));
  ASSERT_EQ(short_row.rows.size(), 1u);
  EXPECT_EQ(short_row.rows[0].metadata->title, "T");
  EXPECT_FALSE(short_row.rows[0].changed);
  CsvExportProfile titles_only = p;
  titles_only.columns = {new_csv_export_column("title", "Title")};
  EXPECT_EQ(error_of(preview({"A"}, path, titles_only, "{}")), "quillet:csvColumns");
  // The same unusable profile now gives a read error, so the file is opened before the columns are
  // checked.
  EXPECT_EQ(error_of(preview({"A"}, (files_ / "none.csv").string(), titles_only, "{}")),
            "quillet:csvRead|No such file or directory (os error 2)");
}

TEST_F(CsvImportTest, MetadataSetArgumentChoosesTheCurrentValues) {
  commit("A", "Main", "", {"k"});
  // The set stores its own description and lists only that field as overridden, so title and
  // keywords still come from the main metadata.
  exec_ok(db_, R"(INSERT INTO asset_metadata_sets(asset_id, metadata_set, json_blob)
                  VALUES('A','dreamstime','{"description":"Own","quilletOverrides":["description"]}'))");
  const std::string path = csv("Filename,Title,Description,Keywords\na.jpg,File,Imported,\n");
  struct Case {
    std::string extra;
    std::string description;
  };
  // fillEmpty makes the source of the current values visible. The set's description "Own" is not
  // empty and survives, while the main one is empty and takes "Imported". Title and keywords are
  // filled in both sources, so the file never replaces them.
  const Case cases[] = {
      {R"(,"metadataSet":"dreamstime")", "Own"},
      {R"(,"metadataSet":"")", "Imported"},
      {R"(,"metadataSet":null)", "Imported"},
      {"", "Imported"},
  };
  for (const auto& c : cases) {
    const CsvImportPreview v =
        parsed(preview({"A"}, path, builtin(builtins_, "builtin-basic"), R"({"mergeMode":"fillEmpty"})", c.extra));
    ASSERT_EQ(v.rows.size(), 1u) << c.extra;
    EXPECT_EQ(*v.rows[0].metadata, (models::AssetMetadata{"A", "Main", c.description, {"k"}})) << c.extra;
  }
}

TEST(MergeImportedKeywords, ModesAndCaseFolding) {
  const Strings current = {"SEA", "sea", "Ärger"};
  const Strings imported = {"sun", "ärger", "Sun", "Moon"};
  // "ärger" is dropped because it equals "Ärger" once case is folded, beyond ASCII too, and "Sun"
  // because it repeats "sun". The existing pair SEA and sea is kept: only incoming keywords are
  // filtered.
  EXPECT_EQ(merge_imported_keywords(CsvMergeMode::AppendEnd, current, imported),
            (Strings{"SEA", "sea", "Ärger", "sun", "Moon"}));
  // New keywords go in front as a block, in the order of the file and not reversed.
  EXPECT_EQ(merge_imported_keywords(CsvMergeMode::AppendStart, current, imported),
            (Strings{"sun", "Moon", "SEA", "sea", "Ärger"}));
  // An empty list is a real value and clears the keywords, whereas nullopt in the last check means
  // the file has none to offer and leaves them as they are.
  EXPECT_EQ(merge_imported_keywords(CsvMergeMode::ReplaceAll, current, Strings{}), Strings{});
  // Filling an empty list takes the import as it stands, so "sun" and "Sun" both remain.
  EXPECT_EQ(merge_imported_keywords(CsvMergeMode::FillEmpty, {}, imported), imported);
  EXPECT_EQ(merge_imported_keywords(CsvMergeMode::ReplaceAll, current, std::nullopt), current);
}

}  // namespace
}  // namespace quillet::exchange::csv_exchange
