#pragma once
// A real catalog and a media folder beside it: assets whose files exist on disk,
// and the context the sidecar operations run in.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/repository/assets/asset_rows.h"
#include "db/repository/metadata/committed.h"
#include "db/repository/repository_test_support.h"
#include "lib/path_keys.h"
#include "models/catalog/asset.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"
#include "support/temp_dir.h"

namespace quillet::sidecars::quillet_sidecar::testing {

using db::testing::ok;

// The republish journal's entries as a fresh start reads them from its file.
inline std::vector<RepublishJournalEntry> republish_journal_on_disk(const std::filesystem::path& file) {
  RepublishJournalState fresh;
  RealFileIo io;
  return read_republish_journal(RepublishJournal{fresh, file, io}).entries;
}

class SidecarFixture : public db::testing::RepositoryFixture {
 protected:
  void SetUp() override {
    RepositoryFixture::SetUp();
    ctx_.emplace(SidecarContext{pool(), revision_, own_writes_,
                                RepublishJournal{services().shared<RepublishJournalState>(),
                                                 services().profile().sidecar_republish_journal_path(),
                                                 services().file_io()},
                                services().file_io()});
  }
  SidecarContext& ctx() { return *ctx_; }

  // A catalogued file under the media root with the given bytes.
  models::Asset add_file(const std::string& id, const std::string& name, const std::string& bytes = "bytes",
                         models::AssetType type = models::AssetType::Image) {
    const std::filesystem::path path = media_ / name;
    test::write_text(path, bytes);
    models::Asset a;
    a.id = id;
    a.root_folder = media_.string();
    a.parent_folder = path.parent_path().string();
    a.file_name = path.filename().string();
    a.full_path = path.string();
    a.asset_type = type;
    a.file_size = static_cast<std::int64_t>(bytes.size());
    a.created_at_utc = a.modified_at_utc = a.indexed_at_utc = "2026-01-01T00:00:00Z";
    a.basename_key = basename_key_of_str(a.full_path);
    ok(db::save_asset(pool(), {a}));
    return a;
  }

  std::vector<RepublishJournalEntry> journal_on_disk() { return republish_journal_on_disk(ctx().journal.file); }

  std::filesystem::path media_ = dir_ / "media";
  db::CommittedKeywordsRevision revision_;
  OwnSidecarWrites own_writes_;
  std::optional<SidecarContext> ctx_;
};

// Ids that are UUIDs, as sidecars require.
inline constexpr const char* kIdA = "11111111-1111-4111-8111-111111111111";
inline constexpr const char* kIdB = "22222222-2222-4222-8222-222222222222";
inline constexpr const char* kIdC = "33333333-3333-4333-8333-333333333333";

}  // namespace quillet::sidecars::quillet_sidecar::testing
