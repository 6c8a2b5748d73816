// The draft commit as a front end sees it: the real program over its standard
// streams, its catalog filled through the repository, the real ExifTool.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/repository/asset_test_support.h"
#include "db/repository/metadata/committed.h"
#include "lib/json/codec.h"
#include "media/exiftool/exiftool_fixtures.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/file_mode.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::TempDir;

// Each test starts the program on a temporary profile, fills the catalog and its drafts from the
// test process, sends a commit and compares the reply with what the files, the catalog and the
// remaining drafts then hold. The commits pass an empty list of asset ids, which takes in all the
// drafts waiting. A committed draft leaves the draft list, while a refused one stays and is named
// among the errors of a reply that is still ok. The first request in each test comes before the
// test opens the database, so the program has already answered from it.
constexpr const char* kId = "11111111-1111-4111-8111-111111111111";

TEST(CommitMetadataDraftsEndToEnd, OneTitleDraftGoesIntoTheJpeg) {
  TempDir dir;
  const fs::path profile = dir.path() / "profile";
  const fs::path media = dir.path() / "media";
  fs::create_directories(media);
  const fs::path jpg = test::make_jpeg(media / "photo.jpg");
  Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile.string()}});
  ASSERT_TRUE(q.started());
  EXPECT_EQ(q.call(1, "list_metadata_drafts"), R"({"id":1,"ok":[]})");
  {
    // The inner block closes this pool before the commit is sent.
    db::CatalogPool pool(profile / "data" / "quillet.db");
    ASSERT_TRUE(db::testing::catalogue_file(pool, kId, media, jpg, {{kId, "T", "", {}}}));
  }

  q.send(R"({"id":2,"cmd":"commit_metadata_drafts","args":{"assetIds":[]}})");
  std::vector<std::string> events;
  // Lines that arrive ahead of the reply go to the callback, which keeps them in order.
  const std::string reply = q.reply_to(2, [&](const std::string& line) { events.push_back(line); });
  EXPECT_EQ(reply, std::string(R"({"id":2,"ok":{"successCount":1,"committedIds":[")") + kId + R"("],"errors":[]}})");
  // Holds for a single draft only: the total is fixed at 1 and the remainder is 1 minus completed.
  // The file is passed as finished JSON, either null or a string with its quotes.
  auto progress = [](const char* phase, int completed, const std::string& file = "null") {
    return std::string(R"({"event":"metadata-save-progress","payload":{"phase":")") + phase +
           R"(","total":1,"completed":)" + std::to_string(completed) + R"(,"remaining":)" +
           std::to_string(1 - completed) + R"(,"currentFile":)" + file + "}}";
  };
  // The file is named only once it has been written: the opening event and the two closing phases
  // carry null.
  EXPECT_EQ(events, (std::vector<std::string>{progress("writing", 0), progress("writing", 1, "\"" + jpg.string() + "\""),
                                              progress("verifying", 1), progress("done", 1)}));
  EXPECT_EQ(test::exiftool_print(jpg, "-XMP:Title"), "T");
  EXPECT_EQ(q.call(3, "list_metadata_drafts"), R"({"id":3,"ok":[]})");
  // No recovery journal may outlast a successful commit. The folder may also be absent, so both
  // states pass.
  const fs::path journals = profile / "data" / "compound-recovery";
  EXPECT_TRUE(!fs::exists(journals) || fs::is_empty(journals));
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

// ExifTool prints such texts as bare JSON numbers and booleans. The commit keeps
// what the user wrote; the file reads back as written, a boolean in lower case;
// the listing of all tags shows numbers as JSON numbers, and one past the range of
// doubles as it stands.
TEST(CommitMetadataDraftsEndToEnd, TextThatLooksLikeANumberOrABooleanIsCommittedAsWritten) {
  // The text as the user typed it, as read_file_metadata returns it, and as the listing of all
  // tags shows it.
  struct Case {
    std::string written, read, listed;
  };
  // For instance 1e05 is read back unchanged but listed as 100000.0, and 3.50 loses its last zero
  // only in the listing. 007 is no valid JSON number, so it keeps its zeros in both.
  const std::vector<Case> cases = {{"3.50", "3.50", "3.5"},     {"10.10", "10.10", "10.1"}, {"1e05", "1e05", "100000.0"},
                                   {"1e3", "1e3", "1000.0"},    {"True", "true", "true"},    {"FALSE", "false", "false"},
                                   {"2024", "2024", "2024"},    {"007", "007", "007"},       {"-3", "-3", "-3"},
                                   {"1e400", "1e400", "1e400"}};
  // The index has to be a single digit, or the first group would outgrow the eight characters of a
  // UUID. Ten cases, 0 to 9, just fit.
  auto id_of = [](size_t i) { return "2222222" + std::to_string(i) + "-2222-4222-8222-222222222222"; };
  TempDir dir;
  const fs::path profile = dir.path() / "profile";
  const fs::path media = dir.path() / "media";
  fs::create_directories(media);
  const fs::path plain = test::make_jpeg(dir.path() / "plain.jpg");
  Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile.string()}});
  ASSERT_TRUE(q.started());
  EXPECT_EQ(q.call(1, "list_metadata_drafts"), R"({"id":1,"ok":[]})");
  {
    db::CatalogPool pool(profile / "data" / "quillet.db");
    for (size_t i = 0; i < cases.size(); ++i) {
      const fs::path jpg = media / ("v" + std::to_string(i) + ".jpg");
      fs::copy_file(plain, jpg);
      const std::string& v = cases[i].written;
      // The value goes into title, description and one keyword, so each of the three fields is
      // tested. The plain second keyword shows that the list keeps its other entries.
      ASSERT_TRUE(db::testing::catalogue_file(pool, id_of(i), media, jpg, {{id_of(i), v, v, {v, "sea"}}}));
    }
  }

  q.send(R"({"id":2,"cmd":"commit_metadata_drafts","args":{"assetIds":[]}})");
  const std::string reply = q.reply_to(2);
  auto committed = json::parse_json_value(reply);
  ASSERT_TRUE(committed.ok()) << reply;
  const json::Value* ok = committed->find("ok");
  ASSERT_TRUE(ok && ok->find("successCount")) << reply;
  EXPECT_EQ(ok->find("successCount")->as_u64(), cases.size()) << reply;
  EXPECT_EQ(json::write_compact(*ok->find("errors")), "[]") << reply;
  EXPECT_EQ(q.call(3, "list_metadata_drafts"), R"({"id":3,"ok":[]})");

  db::CatalogPool pool(profile / "data" / "quillet.db");
  // Starts clear of the ids 1 to 3 used above; each case uses up two.
  int id = 10;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto stored = db::load_committed_metadata(pool, id_of(i));
    ASSERT_TRUE(stored.ok()) << stored.error();
    // The catalog is compared with the written form, not the read one: True stays True here
    // although the file gives back true.
    EXPECT_EQ(json::to_json(*stored), json::to_json(models::AssetMetadata{id_of(i), c.written, c.written, {c.written, "sea"}}));

    const std::string asset_arg = R"({"assetId":")" + id_of(i) + "\"}";
    // Encoding the string adds the quotes, so the reply has to carry "3.50" as a JSON string; a
    // bare number would not match.
    const std::string r = json::to_json(c.read);
    EXPECT_EQ(q.call(id, "read_file_metadata", asset_arg),
              "{\"id\":" + std::to_string(id) + ",\"ok\":{\"title\":" + r + ",\"description\":" + r +
                  ",\"keywords\":[" + r + ",\"sea\"],\"capturedAtUtc\":null}}")
        << c.written;
    ++id;

    const std::string listing_reply = q.call(id++, "get_all_metadata_tags", asset_arg);
    auto listing = json::parse_json_value(listing_reply);
    ASSERT_TRUE(listing.ok() && listing->find("ok")) << listing_reply;
    // Stays empty when the XMP group has no Title, which fails the comparison below instead of
    // passing unnoticed.
    std::optional<std::string> xmp_title;
    for (const json::Value& group : listing->find("ok")->find("groups")->as_array())
      if (group.find("name")->as_string() == "XMP")
        for (const json::Value& tag : group.find("tags")->as_array())
          if (tag.find("name")->as_string() == "Title") xmp_title = tag.find("value")->as_string();
    EXPECT_EQ(xmp_title, c.listed) << listing_reply;
  }
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

// The front end translates the refusal by its code, so the reply carries it bare.
TEST(CommitMetadataDraftsEndToEnd, AnSvgIsRefusedWithTheWritesOwnErrorAndKeepsItsDraft) {
  TempDir dir;
  const fs::path profile = dir.path() / "profile";
  const fs::path media = dir.path() / "media";
  fs::create_directories(media);
  const fs::path svg = media / "drawing.svg";
  test::write_text(svg, R"(<svg xmlns="http://www.w3.org/2000/svg"/>)");
  Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile.string()}});
  ASSERT_TRUE(q.started());
  EXPECT_EQ(q.call(1, "list_metadata_drafts"), R"({"id":1,"ok":[]})");
  {
    db::CatalogPool pool(profile / "data" / "quillet.db");
    ASSERT_TRUE(db::testing::catalogue_file(pool, kId, media, svg, {{kId, "T", "", {}}}, models::AssetType::Vector));
  }

  q.send(R"({"id":2,"cmd":"commit_metadata_drafts","args":{"assetIds":[]}})");
  // The error is the code, a bar and the path of the file.
  EXPECT_EQ(q.reply_to(2),
            R"({"id":2,"ok":{"successCount":0,"committedIds":[],"errors":["quillet:metadataWriteUnsupported|)" +
                svg.string() + R"("]}})");
  EXPECT_NE(q.call(3, "list_metadata_drafts").find(kId), std::string::npos);
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

// IPTC keeps a keyword in 64 bytes, and ExifTool cuts a longer one: a JPEG's draft
// with such a keyword is refused before anything is written, and kept. A WebP
// carries no IPTC, and the same draft is committed there.
TEST(CommitMetadataDraftsEndToEnd, AKeywordLongerThanIptcHoldsIsRefusedWhereIptcCarriesIt) {
  // Counted in letters it would fit within 64, so the check has to count UTF-8 bytes, at two for
  // each of these letters.
  const std::string keyword = "ключевоесловоключевоесловоключевоеслово";  // 39 letters, 78 bytes
  constexpr const char* kWebpId = "55555555-5555-4555-8555-555555555555";
  TempDir dir;
  const fs::path profile = dir.path() / "profile";
  const fs::path media = dir.path() / "media";
  fs::create_directories(media);
  const fs::path jpg = test::make_jpeg(media / "photo.jpg");
  const fs::path webp = media / "photo2.webp";
  test::run_ok("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=red:s=64x48", "-frames:v", "1",
                          webp.string()});
  Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile.string()}});
  ASSERT_TRUE(q.started());
  EXPECT_EQ(q.call(1, "list_metadata_drafts"), R"({"id":1,"ok":[]})");
  {
    db::CatalogPool pool(profile / "data" / "quillet.db");
    // The first pair spells out its type because the list's element type is deduced from it; the
    // second, in bare braces, is converted to match.
    for (const auto& [id, file] : {std::pair<std::string, fs::path>{kId, jpg}, {kWebpId, webp}})
      ASSERT_TRUE(db::testing::catalogue_file(pool, id, media, file, {{id, "T", "", {"sea", keyword}}}));
  }

  q.send(R"({"id":2,"cmd":"commit_metadata_drafts","args":{"assetIds":[]}})");
  // One refused file does not hold up the others: the same commit reports the WebP as done and the
  // JPEG as an error.
  EXPECT_EQ(q.reply_to(2), std::string(R"({"id":2,"ok":{"successCount":1,"committedIds":[")") + kWebpId +
                               R"("],"errors":["quillet:metadataKeywordTooLong|)" + jpg.string() + ": " + keyword +
                               R"("]}})");
  // The title alone would have fitted, so its absence shows that the refusal came before any part
  // of the draft was written.
  EXPECT_EQ(test::exiftool_print(jpg, "-XMP:Title"), "");
  // This tag holds the keywords as one text joined by semicolons, with the long one uncut.
  EXPECT_EQ(test::exiftool_print(webp, "-EXIF:XPKeywords"), "sea; " + keyword);
  const std::string drafts = q.call(3, "list_metadata_drafts");
  EXPECT_NE(drafts.find(kId), std::string::npos) << drafts;
  EXPECT_EQ(drafts.find(kWebpId), std::string::npos) << drafts;
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

// A commit rewrites each photo's sidecar with the narrower of the photo's read and
// write bits and the sidecar's own as they stood: a sidecar the user made private
// beside a readable photo stays private, one beside a photo made private since
// becomes private, and one no narrower than its photo keeps its bits.
TEST(CommitMetadataDraftsEndToEnd, ARewrittenSidecarIsNoMoreReadableThanItsPhotoOrItselfBefore) {
  struct Case {
    const char* id;
    mode_t photo, sidecar, rewritten;
  };
  // The result is the bitwise AND of the two modes: 0640 and 0604 share only 0600, although
  // neither is narrower than the other. Taking the smaller number would give 0604 and leave the
  // sidecar readable to others.
  const Case cases[] = {{"33333333-3333-4333-8333-333333333331", 0644, 0600, 0600},
                        {"33333333-3333-4333-8333-333333333332", 0600, 0644, 0600},
                        {"33333333-3333-4333-8333-333333333333", 0640, 0604, 0600},
                        {"33333333-3333-4333-8333-333333333334", 0664, 0644, 0644}};
  TempDir dir;
  const fs::path profile = dir.path() / "profile";
  const fs::path media = dir.path() / "media";
  fs::create_directories(media);
  const fs::path plain = test::make_jpeg(dir.path() / "plain.jpg");
  auto photo = [&](const Case& c) { return media / (std::string(c.id) + ".jpg"); };
  // The sidecar lies beside its photo, with the same stem and its own extension.
  auto sidecar = [&](const Case& c) { return media / (std::string(c.id) + ".quillet"); };
  Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile.string()}});
  ASSERT_TRUE(q.started());
  EXPECT_EQ(q.call(1, "list_metadata_drafts"), R"({"id":1,"ok":[]})");
  auto commit_all = [&](int request) {
    q.send(R"({"id":)" + std::to_string(request) + R"(,"cmd":"commit_metadata_drafts","args":{"assetIds":[]}})");
    const std::string reply = q.reply_to(request);
    // The 4 is the number of rows in the table and has to change with it. The comma after it keeps
    // a longer number from matching.
    EXPECT_NE(reply.find(R"("successCount":4,)"), std::string::npos) << reply;
  };
  {
    db::CatalogPool pool(profile / "data" / "quillet.db");
    for (const Case& c : cases) {
      fs::copy_file(plain, photo(c));
      ASSERT_TRUE(db::testing::catalogue_file(pool, c.id, media, photo(c), {{c.id, "First", "", {}}}));
    }
  }
  // The first commit is there to produce the sidecars, whose modes can be set only once they
  // exist.
  commit_all(2);
  {
    db::CatalogPool pool(profile / "data" / "quillet.db");
    for (const Case& c : cases) {
      ASSERT_TRUE(fs::is_regular_file(sidecar(c))) << sidecar(c);
      // chmod is not subject to the umask, so the files get exactly the modes of the table.
      ASSERT_EQ(::chmod(photo(c).c_str(), c.photo), 0);
      ASSERT_EQ(::chmod(sidecar(c).c_str(), c.sidecar), 0);
      // The first commit used up the earlier drafts; without new ones the second would have
      // nothing to rewrite.
      ASSERT_TRUE(db::store_metadata_draft(pool, {c.id, "Second", "", {}}));
    }
  }
  commit_all(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The new title proves the sidecar was rewritten. In the first and last rows the mode alone
    // would not, as it is the same before and after.
    EXPECT_NE(test::read_text(sidecar(c)).find("Second"), std::string::npos);
    const mode_t mode = test::file_mode(sidecar(c));
    EXPECT_EQ(mode, c.rewritten) << std::oct << mode;
  }
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

}  // namespace
}  // namespace quillet
