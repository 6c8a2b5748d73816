/*
 * Exercises the folder of stored Getty candidates: reading, writing, counting, clearing and
 * pruning its entries, and computing the hash that names them. An entry is a JSON file named after
 * its 64-digit key, and it holds that key again beside a creation time and the candidates. A read
 * can end as a hit, as a miss, which deletes an entry found stale, or as an error, which leaves
 * the file alone. A test clock stands at a fixed second, so ages are exact. The key tests build a
 * photo and a connector folder on disk, and the last one joins keys and lookups for several items.
 */
#include "ai/getty_keywords/candidate_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ai/getty_keywords/candidate_documents.h"
#include "lib/json/write.h"
#include "lib/sha256.h"
#include "services/services.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

namespace quillet::ai::getty_keywords {
namespace {

namespace fs = std::filesystem;

// Serves the clock, the created_at values and the file times alike, so age limits can be tested to
// the second. The limit met below, 604,800 seconds, is seven days of 86,400.
constexpr std::int64_t kNow = 1'800'000'000;

// Sets the access and modification times together. The nanoseconds matter to the key tests, where
// two changes fall within one second. It returns void because a failing ASSERT_EQ leaves the
// function with a plain return.
void set_mtime(const fs::path& path, std::int64_t seconds, long nanos = 0) {
  timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Hashing the number gives a distinct key of 64 lower-case hex digits for each n, the form that
// the cache accepts.
std::string key_of(int n) { return sha256_hex(std::to_string(n)); }

// Each of the three lists holds something different, so a round trip that dropped or swapped one
// would show.
Candidates sample() {
  return Candidates{{"Bicycle", "Red"}, {"Street", "Nobody"}, {{"vintage", {"Vintage - Style", "Retro Style"}}}};
}

class CandidateCache : public ::testing::Test {
 protected:
  CandidateCache() : services_(ProfileLayout(dir_.path())) {
    test::set_time(services_.clock(), std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
  }
  // Spelled out here instead of being asked of the code under test, so a moved cache folder makes
  // the tests fail.
  fs::path folder() const { return dir_ / "cache" / "getty-candidates"; }
  fs::path entry(const std::string& key) const { return folder() / (key + ".json"); }
  // An entry as a run writes it, `age` seconds before now.
  void write_aged(const std::string& key, std::int64_t age) {
    // Builds the entry by hand, because the real write stamps it with the clock's time. A negative
    // age puts created_at in the future.
    json::Object e;
    e.insert("version", json::Value(1));
    e.insert("key", json::Value(key));
    e.insert("created_at", json::Value(kNow - age));
    e.insert("candidates", candidates_to_json(sample()));
    test::write_text(entry(key), json::write_compact(json::Value(std::move(e))));
  }

  // Declared before services_, because members are built in this order and destroyed in reverse:
  // the folder is there when the services start and outlives them.
  test::TempDir dir_;
  Services services_;
};

TEST_F(CandidateCache, WritesAnEntryThatReadsBackAsAHit) {
  const std::string key = key_of(1);
  auto miss = read_candidate_cache_entry(services_, key);
  ASSERT_TRUE(miss.ok()) << miss.error();
  // Nothing has been written yet, so not even the folder exists; that is a miss and not an error.
  EXPECT_FALSE(miss->has_value());

  ASSERT_TRUE(write_candidate_cache_entry(services_, key, sample()).ok());
  // Searching backwards from position 0 can match only at the start of the text, so this checks a
  // prefix.
  EXPECT_EQ(test::read_text(entry(key)).rfind(R"({"version":1,"key":")" + key + R"(","created_at":1800000000,"candidates":{"keywords_1":["Bicycle")", 0), 0u)
      << test::read_text(entry(key));
  auto hit = read_candidate_cache_entry(services_, key);
  ASSERT_TRUE(hit.ok()) << hit.error();
  ASSERT_TRUE(hit->has_value());
  // The first star opens the result and the second the optional inside it.
  EXPECT_EQ(**hit, sample());
  // Only the entry is left: the temporary file was renamed over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

TEST_F(CandidateCache, MissesAndDeletesStaleEntriesOnRead) {
  // An entry is fresh at an age of 0 to 604,799 seconds. One second more, or a creation time one
  // second ahead of the clock, makes it a miss.
  const struct {
    const char* label;
    std::string content;  // empty: written by write_aged with `age`
    std::int64_t age;
    bool hit;
  } cases[] = {
      {"604,799 s old", "", 604799, true},
      {"a second older", "", 604800, false},
      {"from the future", "", -1, false},
      {"not JSON", "{", 0, false},
      {"fifth key", "", 0, false},
      {"version 2", "", 0, false},
      {"another key", "", 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = key_of(100 + n++);
    if (!c.content.empty()) {
      test::write_text(entry(key), c.content);
    } else {
      // The last three cases start from a valid entry of age 0 and change a single thing, so
      // nothing else can make them stale.
      write_aged(key, c.age);
      std::string text = test::read_text(entry(key));
      // Inserts just before the closing brace, which makes "extra" a member of the entry itself
      // and not of the candidates.
      if (std::string(c.label) == "fifth key") text.insert(text.size() - 1, R"(,"extra":1)");
      if (std::string(c.label) == "version 2") text.replace(text.find(R"("version":1)"), 11, R"("version":2)");
      // Replaces only the 64 digits inside the text. The file keeps its name, so name and content
      // no longer agree.
      if (std::string(c.label) == "another key") text.replace(text.find(key), 64, key_of(999));
      test::write_text(entry(key), text);
    }
    auto out = read_candidate_cache_entry(services_, key);
    ASSERT_TRUE(out.ok()) << c.label << ": " << out.error();
    EXPECT_EQ(out->has_value(), c.hit) << c.label;
    // A miss on a stale entry also removes its file, while a hit leaves it in place.
    EXPECT_EQ(fs::exists(entry(key)), c.hit) << c.label;
  }
}

// The stored form, byte for byte: entries written by earlier versions are read by
// later ones.
TEST_F(CandidateCache, WritesTheStoredFormByteForByte) {
  const std::string key = key_of(2);
  ASSERT_TRUE(write_candidate_cache_entry(services_, key, sample()).ok());
  EXPECT_EQ(test::read_text(entry(key)),
            R"({"version":1,"key":")" + key +
                R"(","created_at":1800000000,"candidates":{"keywords_1":["Bicycle","Red"],"keywords_2":["Street",)"
                R"("Nobody"],"right_column":[{"heading":"vintage","terms":["Vintage - Style","Retro Style"]}]}})");
}

// What a stored entry may hold and still be a hit, and what makes it stale: the
// entry's own keys are exactly its four, the lists inside are read as they are
// and keys beside them are ignored; no value is read in another shape.
TEST_F(CandidateCache, ReadsStoredEntriesOfEveryShapeAsBefore) {
  const std::string candidates =
      R"({"keywords_1":["Bicycle","Red"],"keywords_2":["Street","Nobody"],)"
      R"("right_column":[{"heading":"vintage","terms":["Vintage - Style","Retro Style"]}]})";
  // A missing or wrongly typed value makes the whole entry a miss: neither 1800000000.0 nor
  // 9223372036854775808, one above the largest int64, is turned into a nearby integer. In the case
  // with a repeated member, the first created_at of 1 would be long expired, so the hit proves
  // that the last one is used.
  const struct {
    const char* label;
    std::string body;  // the entry after its "key" member
    bool hit;
  } cases[] = {
      {"as written", R"("created_at":1800000000,"candidates":)" + candidates, true},
      {"members in another order", R"("candidates":)" + candidates + R"(,"created_at":1800000000)", true},
      {"a member given twice, the last one counts",
       R"("created_at":1,"created_at":1800000000,"candidates":)" + candidates, true},
      {"extra keys inside the candidates and headings",
       R"("created_at":1800000000,"candidates":{"keywords_1":["Bicycle","Red"],"x":null,)"
       R"("keywords_2":["Street","Nobody"],"right_column":[{"heading":"vintage","n":1,)"
       R"("terms":["Vintage - Style","Retro Style"]}]})",
       true},
      {"created_at long before now", R"("created_at":-5,"candidates":)" + candidates,
       false},
      {"created_at as a float", R"("created_at":1800000000.0,"candidates":)" + candidates, false},
      {"created_at as text", R"("created_at":"1800000000","candidates":)" + candidates, false},
      {"created_at past int64", R"("created_at":9223372036854775808,"candidates":)" + candidates, false},
      {"no candidates", R"("created_at":1800000000,"other":1)", false},
      {"candidates null", R"("created_at":1800000000,"candidates":null)", false},
      {"candidates as a list of its three lists",
       R"("created_at":1800000000,"candidates":[["Bicycle"],["Street"],[]])", false},
      {"keywords_2 missing",
       R"("created_at":1800000000,"candidates":{"keywords_1":["Bicycle"],"right_column":[]})", false},
      {"keywords_1 null",
       R"("created_at":1800000000,"candidates":{"keywords_1":null,"keywords_2":[],"right_column":[]})", false},
      {"a keyword that is no text",
       R"("created_at":1800000000,"candidates":{"keywords_1":["Bicycle",3],"keywords_2":[],"right_column":[]})",
       false},
      {"a heading as a list",
       R"("created_at":1800000000,"candidates":{"keywords_1":["Bicycle"],"keywords_2":[],)"
       R"("right_column":[["vintage",["Retro Style"]]]})",
       false},
      {"a heading without terms",
       R"("created_at":1800000000,"candidates":{"keywords_1":["Bicycle"],"keywords_2":[],)"
       R"("right_column":[{"heading":"vintage"}]})",
       false},
  };
  // Moves the clock ten seconds past the usual created_at, so these entries have a small age
  // inside the limit and only their shape decides.
  test::set_time(services_.clock(), std::chrono::system_clock::time_point(std::chrono::seconds(kNow + 10)));
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = key_of(300 + n++);
    // The key inside matches the file name in every case, which leaves the body as the only
    // possible reason for a miss.
    test::write_text(entry(key), R"({"version":1,"key":")" + key + R"(",)" + c.body + "}");
    auto out = read_candidate_cache_entry(services_, key);
    ASSERT_TRUE(out.ok()) << c.label << ": " << out.error();
    EXPECT_EQ(out->has_value(), c.hit) << c.label;
    // A failed EXPECT does not stop the test, so the value is checked for again before it is
    // dereferenced.
    if (c.hit && out->has_value()) {
      EXPECT_EQ(**out, sample()) << c.label;
    }
  }
  // The version and key are only ever those of the entry itself.
  for (const std::string& head : {std::string(R"({"version":"1","key":")"), std::string(R"({"version":1.0,"key":")"),
                                  std::string(R"({"version":-1,"key":")")}) {
    const std::string key = key_of(300 + n++);
    // Everything after the head is valid, so the version alone is at fault: the text "1", the
    // float 1.0 and -1 are all not the integer 1.
    test::write_text(entry(key), head + key + R"(","created_at":1800000000,"candidates":)" + candidates + "}");
    auto out = read_candidate_cache_entry(services_, key);
    ASSERT_TRUE(out.ok()) << head << ": " << out.error();
    EXPECT_FALSE(out->has_value()) << head;
  }
  // Both are valid JSON without being an object. The list even holds values in the order of an
  // entry's members and still must not be read as one.
  for (const std::string& whole : {std::string("[1,\"k\",1800000000,{}]"), std::string("null")}) {
    const std::string key = key_of(300 + n++);
    test::write_text(entry(key), whole);
    auto out = read_candidate_cache_entry(services_, key);
    ASSERT_TRUE(out.ok()) << whole << ": " << out.error();
    EXPECT_FALSE(out->has_value()) << whole;
  }
}

TEST_F(CandidateCache, RefusesBadKeysLinksFoldersAndOversizedFiles) {
  // Putting "../" in place of three digits keeps the length at 64, so the key is refused for its
  // characters; as part of a path it would lead out of the folder. The write below tries the other
  // rule with 65 digits.
  auto bad_key = read_candidate_cache_entry(services_, "../" + key_of(1).substr(3));
  ASSERT_FALSE(bad_key.ok());
  EXPECT_EQ(bad_key.error(), "invalid candidate cache key");
  EXPECT_EQ(write_candidate_cache_entry(services_, key_of(1) + "0", sample()).error(), "invalid candidate cache key");

  fs::create_directories(folder());
  const std::string link = key_of(1), dir = key_of(2), big = key_of(3), exact = key_of(4);
  test::write_text(dir_ / "elsewhere.json", "{}");
  // The link has the name of a valid entry and points to a readable file, so the refusal is due to
  // its being a link.
  fs::create_symlink(dir_ / "elsewhere.json", entry(link));
  fs::create_directories(entry(dir));
  test::write_text(entry(big), std::string(kCacheEntryMaxBytes + 1, ' '));
  for (const std::string& key : {link, dir, big}) {
    auto out = read_candidate_cache_entry(services_, key);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "invalid candidate cache file");
    // These are errors and not stale entries, so nothing is deleted. symlink_status looks at the
    // link itself, where a plain exists would follow it to its target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(entry(key))));
  }
  // Exactly 4 MiB is read (and, being no entry, deleted as stale).
  test::write_text(entry(exact), std::string(kCacheEntryMaxBytes, ' '));
  auto out = read_candidate_cache_entry(services_, exact);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_FALSE(fs::exists(entry(exact)));
}

TEST_F(CandidateCache, RefusesCandidatesOverTheLimits) {
  // Each copy breaks one rule: 301 keywords, 51 terms under a heading, a blank keyword, a control
  // character, a text of 121 characters.
  Candidates many = sample();
  many.keywords_1.assign(301, "a");
  Candidates wide = sample();
  wide.right_column[0].terms.assign(51, "b");
  Candidates blank = sample();
  blank.keywords_2.push_back(" ");
  Candidates control = sample();
  // U+0085 is a control character beyond ASCII, so a check that looked only for values below 0x20
  // would let it through.
  control.right_column[0].heading = "a\u0085b";
  Candidates long_text = sample();
  long_text.keywords_2.push_back(std::string(121, 'x'));
  for (const Candidates& c : {many, wide, blank, control, long_text})
    EXPECT_EQ(write_candidate_cache_entry(services_, key_of(1), c).error(), "invalid candidate cache values");
  Candidates at_limits = sample();
  // Reaches two limits at once, 300 keywords of 120 characters. It also shows that repeated
  // keywords are accepted, since all 300 are equal.
  at_limits.keywords_1.assign(300, std::string(120, 'y'));
  EXPECT_TRUE(write_candidate_cache_entry(services_, key_of(1), at_limits).ok());
}

TEST_F(CandidateCache, CountsAndClearsOnlyLowerCaseJsonEntries) {
  auto none = getty_candidate_cache_stats(services_);
  ASSERT_TRUE(none.ok());
  // The folder does not exist yet, which counts as an empty cache and not as an error.
  EXPECT_EQ(*none, (CandidateCacheStats{0, 0}));

  test::write_text(entry(key_of(1)), "12345");
  test::write_text(folder() / (key_of(2) + ".JSON"), "1");
  test::write_text(folder() / (key_of(3) + ".json.tmp"), "1");
  test::write_text(folder() / "note.json", "1");
  test::write_text(folder() / (std::string(64, 'A') + ".json"), "123");
  fs::create_directories(entry(key_of(4)));
  fs::create_symlink(dir_ / "x", entry(key_of(5)));

  auto stats = getty_candidate_cache_stats(services_);
  ASSERT_TRUE(stats.ok()) << stats.error();
  // Counted are the 5-byte file and the 3-byte one named with capital A's, 8 bytes together; their
  // content is not looked at. Capitals are fine in the key but not in the extension, and the
  // temporary file, the name that is no key, the folder and the link are left out.
  EXPECT_EQ(*stats, (CandidateCacheStats{2, 8}));
  EXPECT_EQ(json::write_compact(candidate_cache_stats_json(*stats)), R"({"files":2,"bytes":8})");

  auto files = list_candidate_cache_files(folder());
  ASSERT_TRUE(files.ok());
  fs::remove(entry(key_of(1)));  // gone before the clearing reaches it: not counted
  // Clearing works through the list made beforehand and tolerates a file that has vanished since.
  // Only the 3-byte file is left to delete, hence 1 and 3.
  auto cleared = clear_candidate_cache_files(dir_.path(), *files);
  ASSERT_TRUE(cleared.ok()) << cleared.error();
  EXPECT_EQ(*cleared, (CandidateCacheStats{1, 3}));
  EXPECT_TRUE(fs::exists(folder() / (key_of(2) + ".JSON")));
  EXPECT_TRUE(fs::exists(entry(key_of(4))));
}

TEST_F(CandidateCache, PrunesFilesByTheirAgeAndSize) {
  // Pruning goes by a file's time and size, not by its content, which is no valid entry here. So a
  // file dated in the future is kept, although a created_at in the future makes a read miss.
  const struct {
    const char* label;
    std::int64_t mtime;
    std::uint64_t size;
    bool kept;
  } cases[] = {
      {"604,799 s old", kNow - 604799, 10, true},
      {"604,800 s old", kNow - 604800, 10, false},
      {"in the future", kNow + 3600, 10, true},
      {"before 1970", -5, 10, false},
      {"exactly 4 MiB", kNow, kCacheEntryMaxBytes, true},
      {"over 4 MiB", kNow, kCacheEntryMaxBytes + 1, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    test::write_text(entry(key_of(int(i))), std::string(cases[i].size, 'x'));
    // Has to follow the write, which stamps the file with the real time and not with the test
    // clock's.
    set_mtime(entry(key_of(int(i))), cases[i].mtime);
  }
  ASSERT_TRUE(prune_candidate_cache(services_).ok());
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(fs::exists(entry(key_of(int(i)))), cases[i].kept) << cases[i].label;
}

TEST_F(CandidateCache, PrunesFortyFreshEntriesToExactly128MiB) {
  for (int i = 0; i < 40; ++i) {
    test::write_text(entry(key_of(i)), std::string(kCacheEntryMaxBytes, 'x'));
    // The times rise from 100 to 61 seconds before now, so no entry is expired and the order of
    // removal is settled: entry 0 is the oldest.
    set_mtime(entry(key_of(i)), kNow - 100 + i);
  }
  // One byte too large, so it has to go by itself and must not use up room that belongs to the
  // others.
  test::write_text(entry(key_of(60)), std::string(kCacheEntryMaxBytes + 1, 'x'));
  ASSERT_TRUE(prune_candidate_cache(services_).ok());
  auto stats = getty_candidate_cache_stats(services_);
  ASSERT_TRUE(stats.ok());
  // Forty entries of 4 MiB make 160 MiB. The limit of 134,217,728 bytes holds exactly 32 of them,
  // so the eight oldest are removed and a total equal to the limit is allowed.
  EXPECT_EQ(*stats, (CandidateCacheStats{32, 134217728}));
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(fs::exists(entry(key_of(i)))) << i;
}

// Sets up what a key is made from: a connector with its manifest, a photo of known size and time,
// and the item's texts. There is no settings.json at first, which the tests rely on.
class CandidateCacheKey : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_text(dir_ / "pkg" / "connector.json", R"({"id":"didazuze-darurede"})");
    connector_.id = "didazuze-darurede";
    connector_.version = "1.2.0";
    connector_.package_dir = dir_ / "pkg";
    test::write_text(dir_ / "photo.jpg", "jpeg bytes");
    item_.asset.id = "a1";
    item_.asset.full_path = (dir_ / "photo.jpg").string();
    item_.asset.asset_type = models::AssetType::Image;
    item_.title = "Red bicycle";
    item_.keywords = {"red", "bicycle"};
    // Fixed after the photo is written, because the modification time goes into the key to the
    // nanosecond: these two numbers become 1700000000000000005.
    set_mtime(dir_ / "photo.jpg", 1'700'000'000, 5);
  }
  // A failure is recorded and gives an empty text, so the calling test goes on.
  std::string key() {
    auto k = candidate_cache_key(connector_, item_);
    EXPECT_TRUE(k.ok()) << k.error();
    return k.ok() ? *k : std::string();
  }
  test::TempDir dir_;
  models::ResolvedConnector connector_;
  GettySourceItem item_;
};

TEST_F(CandidateCacheKey, ChangesWithEverythingTheCandidatesDependOn) {
  const std::string base = key();
  ASSERT_EQ(base.size(), 64u);
  EXPECT_EQ(key(), base);
  // The changes pile up and none is undone, so each key differs from the one before by a single
  // change. Comparing all pairs at the end also rules out a return to an earlier key.
  std::vector<std::string> keys{base};
  item_.title = "Blue bicycle";
  keys.push_back(key());
  set_mtime(dir_ / "photo.jpg", 1'700'000'000, 6);  // touched: one nanosecond later
  keys.push_back(key());
  // An empty settings object is not the same as no settings file, so adding the file changes the
  // key, as does changing its content afterwards.
  test::write_text(dir_ / "pkg" / "settings.json", "{}");
  keys.push_back(key());
  test::write_text(dir_ / "pkg" / "settings.json", R"({"region":"de"})");
  keys.push_back(key());
  connector_.version = "1.3.0";
  keys.push_back(key());
  item_.keywords.push_back("wheel");
  keys.push_back(key());
  for (size_t i = 0; i < keys.size(); ++i)
    for (size_t j = i + 1; j < keys.size(); ++j) EXPECT_NE(keys[i], keys[j]) << i << " " << j;
}

// The key names the stored files: a change of what is hashed, or of how it is
// written, would leave every entry of earlier versions unread.
TEST_F(CandidateCacheKey, HashesTheStateDocumentOfEarlierVersions) {
  const std::string manifest = sha256_hex(R"({"id":"didazuze-darurede"})");
  // A connector without settings.json is hashed as if the file were empty; the member is not left
  // out of the document.
  const std::string no_settings = sha256_hex("");
  const std::string path = (dir_ / "photo.jpg").string();
  // Rebuilds the hashed text by hand. The size is 10 because "jpeg bytes" has ten characters, the
  // time is written as text, and an image has null for its duration.
  EXPECT_EQ(key(), sha256_hex(R"([1,{"asset":"a1","path":")" + path +
                              R"(","size":10,"modified":"1700000000000000005","mediaType":"image","duration":null,)"
                              R"("title":"Red bicycle","description":"","keywords":["red","bicycle"],)"
                              R"("connector":"didazuze-darurede","version":"1.2.0","manifest":")" +
                              manifest + R"(","settings":")" + no_settings + R"(","stillProfile":512}])"));
  // A video puts its duration into the key in milliseconds, and the quotes in the description have
  // to be escaped as JSON before hashing.
  item_.asset.asset_type = models::AssetType::Video;
  item_.asset.duration_ms = 12'500;
  item_.description = "A \"red\" one";
  EXPECT_EQ(key(), sha256_hex(R"([1,{"asset":"a1","path":")" + path +
                              R"(","size":10,"modified":"1700000000000000005","mediaType":"video","duration":12500,)"
                              R"("title":"Red bicycle","description":"A \"red\" one","keywords":["red","bicycle"],)"
                              R"("connector":"didazuze-darurede","version":"1.2.0","manifest":")" +
                              manifest + R"(","settings":")" + no_settings + R"(","stillProfile":512}])"));
}

TEST_F(CandidateCacheKey, NeedsTheFileAndTheManifest) {
  fs::remove(dir_ / "pkg" / "connector.json");
  auto no_manifest = candidate_cache_key(connector_, item_);
  ASSERT_FALSE(no_manifest.ok());
  // The message has to name the missing file, so that a broken connector package can be told from
  // a missing photo.
  EXPECT_NE(no_manifest.error().find("connector.json"), std::string::npos) << no_manifest.error();
  item_.asset.full_path = (dir_ / "gone.jpg").string();
  EXPECT_FALSE(candidate_cache_key(connector_, item_).ok());
}

TEST_F(CandidateCacheKey, CollectsEachItemsKeyAndLookup) {
  Services services(ProfileLayout(dir_ / "profile"));
  GettySourceItem missing = item_;
  missing.asset.full_path = (dir_ / "gone.jpg").string();
  // Only the first item gets an entry. The second has no file to make a key from, and the third
  // has a valid key with nothing stored under it.
  ASSERT_TRUE(write_candidate_cache_entry(services, key(), sample()).ok());
  GettySourceItem other = item_;
  other.title = "Other";
  // Answers one result per item in the order given, and an item that fails does not stop those
  // after it.
  auto out = collect_cached_candidates(services, connector_, {item_, missing, other});
  ASSERT_EQ(out.size(), 3u);
  ASSERT_TRUE(out[0].key.ok() && out[0].lookup.ok());
  EXPECT_EQ(*out[0].key, key());
  ASSERT_TRUE(out[0].lookup->has_value());
  EXPECT_EQ(**out[0].lookup, sample());
  ASSERT_FALSE(out[1].key.ok());
  ASSERT_FALSE(out[1].lookup.ok());
  // Without a key there is nothing to look up, so the key's error is passed on as the lookup's
  // error.
  EXPECT_EQ(out[1].lookup.error(), out[1].key.error());
  ASSERT_TRUE(out[2].lookup.ok());
  // A plain miss: the lookup itself succeeds but holds no candidates, which keeps it apart from
  // the failure of the second item.
  EXPECT_FALSE(out[2].lookup->has_value());
}

}  // namespace
}  // namespace quillet::ai::getty_keywords
