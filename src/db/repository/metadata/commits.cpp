#include "db/repository/metadata/commits.h"

#include <chrono>

#include "lib/text.h"

namespace quillet::db {

namespace {

Status commit_records(Catalog catalog, CommittedKeywordsRevision& revision,
                      const std::vector<models::AssetMetadata>& records,
                      const std::vector<std::string>& transaction_ids, bool drop_drafts,
                      const std::vector<LoadedMetadataDraft>& loaded_drafts = {}) {
  if (records.empty()) return {};
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  for (const models::AssetMetadata& record : records) {
    QTRY(write_committed_metadata(*conn, record, revision));
    if (drop_drafts) QTRY(conn->execute("DELETE FROM metadata_drafts WHERE asset_id = ?1", record.asset_id));
  }
  for (const LoadedMetadataDraft& draft : loaded_drafts) QTRY(delete_loaded_metadata_draft(*conn, draft));
  QTRY(insert_compound_commit_markers(*conn, transaction_ids));
  return tx.commit();
}

}  // namespace

Status commit_file_metadata(Catalog catalog, CommittedKeywordsRevision& revision,
                            const std::vector<models::AssetMetadata>& records,
                            const std::vector<std::string>& transaction_ids) {
  return commit_records(catalog, revision, records, transaction_ids, false);
}

Status commit_metadata_drafts_to_catalog(Catalog catalog, CommittedKeywordsRevision& revision,
                                         const std::vector<models::AssetMetadata>& records,
                                         const std::vector<std::string>& transaction_ids) {
  return commit_records(catalog, revision, records, transaction_ids, true);
}

Status commit_metadata_and_loaded_drafts(Catalog catalog, CommittedKeywordsRevision& revision,
                                         const std::vector<models::AssetMetadata>& records,
                                         const std::vector<LoadedMetadataDraft>& loaded_drafts,
                                         const std::vector<std::string>& transaction_ids) {
  return commit_records(catalog, revision, records, transaction_ids, false, loaded_drafts);
}

Status insert_compound_commit_markers(Catalog catalog, const std::vector<std::string>& transaction_ids) {
  ConnectionLease lease = QTRY(catalog.connect());
  Connection& conn = *lease;
  if (transaction_ids.empty()) return {};
  const std::string committed_at = catalog_timestamp(catalog.clock().now());
  Statement st = QTRY(conn.prepare(
      "INSERT INTO compound_transaction_commits(transaction_id, committed_at_utc)\n"
      "VALUES(?1, ?2)\n"
      "ON CONFLICT(transaction_id) DO UPDATE SET committed_at_utc = excluded.committed_at_utc"));
  for (const std::string& id : transaction_ids) {
    st.reset();
    QTRY(st.bind_all(id, committed_at));
    QTRY(st.run());
  }
  return {};
}

Result<bool> has_compound_commit(Catalog catalog, std::string_view transaction_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare("SELECT 1 FROM compound_transaction_commits WHERE transaction_id = ?1 LIMIT 1"));
  QTRY(st.bind(1, transaction_id));
  return st.step();
}

Result<bool> has_any_compound_commit(Catalog catalog) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare("SELECT 1 FROM compound_transaction_commits LIMIT 1"));
  return st.step();
}

Status delete_compound_commits(Catalog catalog, const std::vector<std::string>& transaction_ids) {
  if (transaction_ids.empty()) return {};
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  {
    Statement st = QTRY(conn->prepare("DELETE FROM compound_transaction_commits WHERE transaction_id = ?1"));
    for (const std::string& id : transaction_ids) {
      st.reset();
      QTRY(st.bind_all(id));
      QTRY(st.run());
    }
  }
  return tx.commit();
}

Status clear_compound_commits(Catalog catalog) {
  ConnectionLease conn = QTRY(catalog.connect());
  return conn->execute("DELETE FROM compound_transaction_commits");
}

}  // namespace quillet::db
