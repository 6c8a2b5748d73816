#pragma once
// A real catalog in a temporary profile, a media folder beside it with files made
// by the real ffmpeg and ExifTool, and the helpers the compound recovery tests share.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "db/repository/asset_test_support.h"
#include "db/repository/assets/asset_rows.h"
#include "db/repository/assets/logical_assets.h"
#include "db/repository/metadata/commits.h"
#include "db/repository/metadata/committed.h"
#include "db/repository/repository_test_support.h"
#include "file_changes/compound_recovery/recovery_journal.h"
#include "media/exiftool/exiftool_fixtures.h"
#include "models/catalog/asset.h"
#include "support/temp_dir.h"

namespace quillet::file_changes::compound_recovery::testing {

namespace fs = std::filesystem;
using db::testing::ok;

// Ids that are UUIDs, as the published sidecars require.
inline constexpr const char* kJpgId = "11111111-1111-4111-8111-111111111111";
inline constexpr const char* kEpsId = "22222222-2222-4222-8222-222222222222";
inline constexpr const char* kBrokenId = "33333333-3333-4333-8333-333333333333";

// A small EPS without a DSC title, so only the XMP title counts when it is read.
inline fs::path make_plain_eps(const fs::path& path) {
  std::ofstream(path) << "%!PS-Adobe-3.0 EPSF-3.0\n%%Creator: Tester\n%%BoundingBox: 0 0 10 10\n"
                         "%%EndComments\nnewpath\n0 0 moveto\n10 10 lineto\nstroke\n%%EOF\n";
  return path;
}

// A file's identity as a journal records it, from stat.
inline FileIdentity identity_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return FileIdentity{static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                      st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

// `bytes` put at `path` as ExifTool writes a file: through a temporary file renamed
// over it, another inode.
inline void replace_by_rename(const fs::path& path, const std::string& bytes) {
  const fs::path temp = path.string() + "_exiftool_tmp";
  std::ofstream(temp, std::ios::binary) << bytes;
  fs::rename(temp, path);
}

class CompoundFixture : public db::testing::RepositoryFixture {
 protected:
  void SetUp() override {
    RepositoryFixture::SetUp();
    fs::create_directories(media_);
    services().tools() = test::real_tools();
  }

  // Catalogues an existing file under the media root.
  models::Asset catalogue(const std::string& id, const fs::path& path,
                          models::AssetType type = models::AssetType::Image) {
    models::Asset a = db::testing::asset_of_file(id, media_, path, type);
    ok(db::save_asset(pool(), {a}));
    return a;
  }

  std::vector<models::Asset> load(const std::vector<std::string>& ids) {
    return ok(db::load_assets_with_members(pool(), ids));
  }

  models::AssetMetadata committed(const std::string& id) { return ok(db::load_committed_metadata(pool(), id)); }

  void commit(const models::AssetMetadata& m) {
    ok(db::commit_file_metadata(pool(), revision_, {m}, {}));
  }

  void add_marker(const std::string& transaction_id) {
    db::testing::exec_ok(db_, "INSERT INTO compound_transaction_commits(transaction_id, committed_at_utc) VALUES('" +
                                  transaction_id + "', 't')");
  }

  std::int64_t marker_count() { return db::testing::int_of(db_, "SELECT COUNT(*) FROM compound_transaction_commits"); }

  fs::path recovery_root() { return services().profile().compound_recovery_dir(); }

  std::vector<fs::path> transaction_folders() {
    std::vector<fs::path> out;
    if (!fs::exists(recovery_root())) return out;
    for (const auto& e : fs::directory_iterator(recovery_root())) out.push_back(e.path());
    return out;
  }

  fs::path media_ = dir_ / "media";
  db::CommittedKeywordsRevision revision_;
};

}  // namespace quillet::file_changes::compound_recovery::testing
