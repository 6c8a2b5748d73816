/*
 * Supplies the SQL that takes an empty catalog to version 6, as six constant batches listed in one
 * table and handed out through one accessor. It runs nothing itself, so applying the steps and
 * recording the version are the caller's job. The steps build on each other and must run in order:
 * step 2 reads and then drops two tables of step 1, step 3 replaces an index of step 1, and step 6
 * extends two of its job tables. Steps 2, 4 and 6 work only once, because a second run would meet
 * dropped tables or columns that already exist.
 */
#include "db/schema/catalog_schema.h"

namespace quillet::db {
namespace {

// Step 1: the first schema. Every statement is idempotent so that the step also
// applies to an unversioned catalog of the last release before versioning.
constexpr std::string_view kStep1 = R"sql(
CREATE TABLE IF NOT EXISTS assets (
  id TEXT PRIMARY KEY,
  root_folder TEXT NOT NULL,
  parent_folder TEXT NOT NULL DEFAULT '',
  filename TEXT NOT NULL,
  full_path TEXT NOT NULL UNIQUE,
  asset_type INTEGER NOT NULL,
  file_size INTEGER NOT NULL,
  width INTEGER,
  height INTEGER,
  duration_ms INTEGER,
  frame_rate REAL,
  codec TEXT NOT NULL DEFAULT '',
  created_at_utc TEXT NOT NULL DEFAULT '',
  captured_at_utc TEXT,
  modified_at_utc TEXT NOT NULL,
  indexed_at_utc TEXT NOT NULL,
  basename_key TEXT NOT NULL DEFAULT '',
  ims_props_path TEXT,
  ims_xmp_path TEXT,
  imstocker_asset_id TEXT,
  imstocker_switched_type TEXT,
  ims_props_modified_at_utc TEXT,
  ims_props_hash TEXT,
  ims_props_updated_at TEXT,
  ims_metadata_sets_json TEXT NOT NULL DEFAULT '[]',
  ims_marker_count INTEGER NOT NULL DEFAULT 0,
  ims_external_conflict INTEGER NOT NULL DEFAULT 0,
  ims_external_changed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_assets_root_folder ON assets(root_folder);
CREATE INDEX IF NOT EXISTS idx_assets_filename ON assets(filename);
CREATE INDEX IF NOT EXISTS idx_assets_switched_type ON assets(imstocker_switched_type);
CREATE INDEX IF NOT EXISTS idx_assets_parent_folder ON assets(parent_folder);

CREATE TABLE IF NOT EXISTS quillet_sidecar_state (
  asset_id TEXT PRIMARY KEY,
  sidecar_path TEXT NOT NULL,
  modified_at_utc TEXT NOT NULL DEFAULT '',
  content_hash TEXT NOT NULL,
  FOREIGN KEY (asset_id) REFERENCES assets(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS logical_asset_identities (
  root_folder TEXT NOT NULL,
  basename_key TEXT NOT NULL,
  asset_id TEXT NOT NULL,
  updated_at_utc TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (root_folder, basename_key)
);
CREATE INDEX IF NOT EXISTS idx_logical_asset_identities_asset ON logical_asset_identities(asset_id);

CREATE TABLE IF NOT EXISTS asset_metadata (
  asset_id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  FOREIGN KEY (asset_id) REFERENCES assets(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS keywords (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  normalized_text TEXT NOT NULL UNIQUE,
  display_text TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS asset_keywords (
  asset_id TEXT NOT NULL,
  keyword_id INTEGER NOT NULL,
  position INTEGER NOT NULL,
  PRIMARY KEY (asset_id, keyword_id),
  FOREIGN KEY (asset_id) REFERENCES assets(id) ON DELETE CASCADE,
  FOREIGN KEY (keyword_id) REFERENCES keywords(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_asset_keywords_asset_position ON asset_keywords(asset_id, position);

CREATE TABLE IF NOT EXISTS asset_metadata_sets (
  asset_id TEXT NOT NULL,
  metadata_set TEXT NOT NULL,
  json_blob TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'ims-props',
  PRIMARY KEY (asset_id, metadata_set),
  FOREIGN KEY (asset_id) REFERENCES assets(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS asset_common_metadata (
  asset_id TEXT PRIMARY KEY,
  country TEXT,
  mature INTEGER,
  editorial INTEGER,
  ai_generated INTEGER,
  ai_generated_people INTEGER,
  looped_video INTEGER,
  alpha_channel INTEGER,
  render_3d INTEGER,
  as_illustration INTEGER,
  categories_json TEXT NOT NULL DEFAULT '[]',
  releases_json TEXT NOT NULL DEFAULT '[]',
  release_json TEXT,
  date_taken TEXT,
  raw_json TEXT NOT NULL DEFAULT '{}',
  FOREIGN KEY (asset_id) REFERENCES assets(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS metadata_drafts (
  asset_id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  keywords_json TEXT NOT NULL DEFAULT '[]',
  updated_at_utc TEXT NOT NULL DEFAULT '',
  FOREIGN KEY (asset_id) REFERENCES assets(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_metadata_drafts_updated ON metadata_drafts(updated_at_utc);

CREATE TABLE IF NOT EXISTS common_metadata_drafts (
  asset_id TEXT PRIMARY KEY,
  country TEXT,
  mature INTEGER,
  editorial INTEGER,
  ai_generated INTEGER,
  ai_generated_people INTEGER,
  looped_video INTEGER,
  alpha_channel INTEGER,
  render_3d INTEGER,
  as_illustration INTEGER,
  categories_json TEXT NOT NULL DEFAULT '[]',
  date_taken TEXT,
  updated_at_utc TEXT NOT NULL DEFAULT '',
  FOREIGN KEY (asset_id) REFERENCES assets(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_common_metadata_drafts_updated ON common_metadata_drafts(updated_at_utc);

CREATE TABLE IF NOT EXISTS metadata_set_drafts (
  asset_id TEXT NOT NULL,
  metadata_set TEXT NOT NULL,
  fields_json TEXT NOT NULL DEFAULT '{}',
  updated_at_utc TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (asset_id, metadata_set),
  FOREIGN KEY (asset_id) REFERENCES assets(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_metadata_set_drafts_updated ON metadata_set_drafts(updated_at_utc);

CREATE TABLE IF NOT EXISTS ims_props_documents (
  asset_id TEXT PRIMARY KEY,
  path TEXT NOT NULL,
  raw_json TEXT NOT NULL,
  imstocker_asset_id TEXT,
  switched_type TEXT,
  modified_at_utc TEXT NOT NULL DEFAULT '',
  content_hash TEXT NOT NULL DEFAULT '',
  updated_at_utc TEXT,
  account_id TEXT,
  FOREIGN KEY (asset_id) REFERENCES assets(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS legacy_ims_props_imports (
  asset_id TEXT PRIMARY KEY,
  source_path TEXT NOT NULL,
  content_hash TEXT NOT NULL DEFAULT '',
  imported_at_utc TEXT NOT NULL,
  FOREIGN KEY (asset_id) REFERENCES assets(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS asset_ims_markers (
  asset_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  marker_name TEXT NOT NULL,
  subject TEXT,
  at_utc TEXT,
  data_json TEXT NOT NULL DEFAULT 'null',
  account_label TEXT,
  raw_json TEXT NOT NULL,
  PRIMARY KEY (asset_id, position),
  FOREIGN KEY (asset_id) REFERENCES assets(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_asset_ims_markers_lookup ON asset_ims_markers(asset_id, marker_name, subject);

CREATE TABLE IF NOT EXISTS status_definitions (
  name TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  marker_group TEXT,
  subject_type TEXT,
  icon TEXT NOT NULL DEFAULT '',
  color TEXT NOT NULL DEFAULT '#666666',
  is_system INTEGER NOT NULL DEFAULT 0,
  is_computed INTEGER NOT NULL DEFAULT 0,
  auto_binding INTEGER NOT NULL DEFAULT 0,
  condition TEXT,
  subject_expr TEXT,
  display_text TEXT,
  hidden INTEGER NOT NULL DEFAULT 0,
  position INTEGER NOT NULL DEFAULT 100
);

CREATE TABLE IF NOT EXISTS stock_definitions (
  name TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  current_subject TEXT NOT NULL DEFAULT '',
  aliases_json TEXT NOT NULL DEFAULT '[]',
  icon TEXT,
  contributor_link TEXT,
  hidden INTEGER NOT NULL DEFAULT 0,
  max_number_keywords INTEGER,
  max_number_chars_in_title INTEGER,
  max_number_chars_in_desc INTEGER,
  metadata_check_rule_set_raw TEXT,
  warnings_set_raw TEXT,
  additional_props_json TEXT NOT NULL DEFAULT '{}',
  stock_policy_overrides_json TEXT NOT NULL DEFAULT '{}',
  source TEXT NOT NULL DEFAULT 'quillet'
);

CREATE TABLE IF NOT EXISTS metadata_set_definitions (
  name TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  color TEXT,
  source TEXT NOT NULL DEFAULT 'quillet'
);

CREATE TABLE IF NOT EXISTS collections (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL,
  created_at_utc TEXT NOT NULL,
  last_used_at_utc TEXT
);

CREATE TABLE IF NOT EXISTS collection_assets (
  collection_id TEXT NOT NULL,
  asset_id TEXT NOT NULL,
  added_at_utc TEXT NOT NULL,
  PRIMARY KEY (collection_id, asset_id),
  FOREIGN KEY (collection_id) REFERENCES collections(id) ON DELETE CASCADE,
  FOREIGN KEY (asset_id) REFERENCES assets(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_collection_assets_asset ON collection_assets(asset_id);

CREATE TABLE IF NOT EXISTS rule_settings (
  key TEXT PRIMARY KEY,
  value TEXT
);

CREATE TABLE IF NOT EXISTS compound_transaction_commits (
  transaction_id TEXT PRIMARY KEY,
  committed_at_utc TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS asset_relocation_commits (
  transaction_id TEXT PRIMARY KEY,
  committed_at_utc TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS folder_rename_commits (
  transaction_id TEXT PRIMARY KEY,
  old_path TEXT NOT NULL,
  new_path TEXT NOT NULL,
  was_registered_root INTEGER NOT NULL,
  created_at_utc TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS automation_jobs (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  connector_id TEXT NOT NULL,
  connector_version TEXT,
  state TEXT NOT NULL,
  batch_size INTEGER NOT NULL,
  created_at_utc TEXT NOT NULL,
  updated_at_utc TEXT NOT NULL,
  error TEXT
);
CREATE INDEX IF NOT EXISTS idx_automation_jobs_updated ON automation_jobs(updated_at_utc DESC);

CREATE TABLE IF NOT EXISTS automation_job_items (
  id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL,
  asset_id TEXT NOT NULL,
  file_name TEXT NOT NULL,
  asset_type INTEGER NOT NULL,
  state TEXT NOT NULL,
  identity_token TEXT NOT NULL,
  proxy_path TEXT,
  result_json TEXT,
  error TEXT,
  created_at_utc TEXT NOT NULL,
  updated_at_utc TEXT NOT NULL,
  FOREIGN KEY (job_id) REFERENCES automation_jobs(id) ON DELETE CASCADE,
  UNIQUE (job_id, identity_token)
);
CREATE INDEX IF NOT EXISTS idx_automation_job_items_job ON automation_job_items(job_id);
CREATE INDEX IF NOT EXISTS idx_automation_job_items_asset ON automation_job_items(asset_id, updated_at_utc DESC);

CREATE TABLE IF NOT EXISTS automation_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id TEXT NOT NULL,
  at_utc TEXT NOT NULL,
  level TEXT NOT NULL,
  event_type TEXT NOT NULL,
  message TEXT NOT NULL,
  details_json TEXT,
  FOREIGN KEY (job_id) REFERENCES automation_jobs(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_automation_events_job ON automation_events(job_id, id);

CREATE TABLE IF NOT EXISTS automation_proxies (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL,
  source_size INTEGER NOT NULL,
  source_modified_at_utc TEXT NOT NULL,
  asset_type INTEGER NOT NULL,
  profile_version INTEGER NOT NULL,
  identity_token TEXT NOT NULL UNIQUE,
  proxy_path TEXT NOT NULL UNIQUE,
  proxy_size INTEGER NOT NULL,
  state TEXT NOT NULL,
  created_at_utc TEXT NOT NULL,
  last_used_at_utc TEXT NOT NULL,
  error TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_automation_proxies_revision ON automation_proxies(asset_id, source_size, source_modified_at_utc, asset_type, profile_version);
CREATE INDEX IF NOT EXISTS idx_automation_proxies_lru ON automation_proxies(last_used_at_utc ASC);

CREATE TABLE IF NOT EXISTS gemini_api_keys (
  id TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  sort_order INTEGER NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  state TEXT NOT NULL DEFAULT 'unchecked',
  cooldown_until_utc TEXT,
  last_checked_at_utc TEXT,
  last_error TEXT,
  created_at_utc TEXT NOT NULL,
  updated_at_utc TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_gemini_api_keys_order ON gemini_api_keys(sort_order, created_at_utc);

CREATE TABLE IF NOT EXISTS gemini_accounts (
  id TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  position INTEGER NOT NULL DEFAULT 0,
  enabled INTEGER NOT NULL DEFAULT 1 CHECK(enabled IN (0,1)),
  suspended_at_utc TEXT,
  suspended_reason TEXT,
  created_at_utc TEXT NOT NULL,
  updated_at_utc TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_gemini_accounts_order ON gemini_accounts(position, created_at_utc);

CREATE TABLE IF NOT EXISTS destination_jobs (
  id TEXT PRIMARY KEY,
  destination_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  account_label TEXT NOT NULL,
  connector_id TEXT NOT NULL,
  connector_version TEXT NOT NULL,
  operation TEXT NOT NULL,
  submit_mode TEXT NOT NULL,
  state TEXT NOT NULL,
  attempt INTEGER NOT NULL DEFAULT 1,
  created_at_utc TEXT NOT NULL,
  updated_at_utc TEXT NOT NULL,
  run_path TEXT,
  result_path TEXT,
  diagnostics_dir TEXT,
  error TEXT
);
CREATE INDEX IF NOT EXISTS idx_destination_jobs_updated ON destination_jobs(updated_at_utc DESC);

CREATE TABLE IF NOT EXISTS destination_job_batch_names (
  job_id TEXT PRIMARY KEY,
  batch_name TEXT NOT NULL,
  FOREIGN KEY (job_id) REFERENCES destination_jobs(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS destination_job_items (
  id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL,
  asset_id TEXT NOT NULL,
  state TEXT NOT NULL,
  remote_asset_id TEXT,
  remote_upload_id TEXT,
  remote_page TEXT,
  postcondition TEXT,
  errors_json TEXT,
  warnings_json TEXT,
  created_at_utc TEXT NOT NULL,
  updated_at_utc TEXT NOT NULL,
  FOREIGN KEY (job_id) REFERENCES destination_jobs(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_destination_job_items_job ON destination_job_items(job_id);

CREATE TABLE IF NOT EXISTS destination_queue_control (
  id INTEGER PRIMARY KEY CHECK(id = 1),
  paused INTEGER NOT NULL DEFAULT 0 CHECK(paused IN (0, 1))
);
INSERT OR IGNORE INTO destination_queue_control(id, paused) VALUES (1, 0);

CREATE TABLE IF NOT EXISTS stock_accounts (
  id TEXT PRIMARY KEY,
  destination_id TEXT NOT NULL,
  label TEXT NOT NULL,
  external_identifier TEXT,
  enabled INTEGER NOT NULL DEFAULT 1 CHECK(enabled IN (0,1)),
  is_default INTEGER NOT NULL DEFAULT 0 CHECK(is_default IN (0,1)),
  created_at_utc TEXT NOT NULL,
  updated_at_utc TEXT NOT NULL,
  archived_at_utc TEXT
);
CREATE INDEX IF NOT EXISTS idx_stock_accounts_destination ON stock_accounts(destination_id, archived_at_utc);
CREATE UNIQUE INDEX IF NOT EXISTS idx_stock_accounts_one_default_per_destination ON stock_accounts(destination_id) WHERE is_default = 1;

CREATE TABLE IF NOT EXISTS stock_account_integrations (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  connector_id TEXT,
  transfer_profile_id TEXT,
  remote_account_key TEXT,
  remote_account_label TEXT,
  identity_verified_at_utc TEXT,
  created_at_utc TEXT NOT NULL,
  updated_at_utc TEXT NOT NULL,
  FOREIGN KEY (account_id) REFERENCES stock_accounts(id)
);
CREATE INDEX IF NOT EXISTS idx_stock_account_integrations_account ON stock_account_integrations(account_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_stock_account_integrations_transfer_profile ON stock_account_integrations(transfer_profile_id) WHERE transfer_profile_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_stock_account_integrations_host_transfer_account ON stock_account_integrations(account_id) WHERE kind = 'host-transfer';

CREATE TABLE IF NOT EXISTS host_transfer_profiles (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  protocol TEXT NOT NULL,
  host TEXT NOT NULL,
  port INTEGER NOT NULL,
  remote_directory TEXT NOT NULL DEFAULT '',
  host_key_sha256 TEXT,
  created_at_utc TEXT NOT NULL,
  updated_at_utc TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS direct_transfer_jobs (
  id TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL,
  profile_title TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at_utc TEXT NOT NULL,
  updated_at_utc TEXT NOT NULL,
  error TEXT
);
CREATE INDEX IF NOT EXISTS idx_direct_transfer_jobs_state_created ON direct_transfer_jobs(state, created_at_utc);

CREATE TABLE IF NOT EXISTS direct_transfer_job_items (
  id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL,
  asset_id TEXT NOT NULL,
  local_path TEXT NOT NULL,
  remote_path TEXT NOT NULL,
  state TEXT NOT NULL,
  transferred_bytes INTEGER NOT NULL DEFAULT 0,
  total_bytes INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  FOREIGN KEY (job_id) REFERENCES direct_transfer_jobs(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_direct_transfer_job_items_job ON direct_transfer_job_items(job_id);
)sql";

// Step 2: keyword lists per asset, and set rows stop repeating the primary set's
// title, description and keywords unless they override them explicitly.
//
// The keyword order comes from an ordered subquery feeding the aggregate: the
// aggregate sees the rows in the subquery's order (the engine never flattens an
// ordered subquery into an aggregate), which works on engines older than the
// ORDER BY clause inside aggregates. The CASE chains keep the JSON functions away
// from blobs that are not valid JSON, which they would reject with an error.
constexpr std::string_view kStep2 = R"sql(
CREATE TABLE IF NOT EXISTS asset_keyword_lists (
  asset_id TEXT PRIMARY KEY,
  keywords_json TEXT NOT NULL CHECK(json_valid(keywords_json) AND json_type(keywords_json) = 'array'),
  FOREIGN KEY (asset_id) REFERENCES assets(id) ON DELETE CASCADE
) WITHOUT ROWID;

INSERT INTO asset_keyword_lists(asset_id, keywords_json)
SELECT linked.asset_id,
       (SELECT json_group_array(ordered.display_text)
          FROM (SELECT k.display_text AS display_text
                  FROM asset_keywords ak
                  JOIN keywords k ON k.id = ak.keyword_id
                 WHERE ak.asset_id = linked.asset_id
                 ORDER BY ak.position, ak.keyword_id) AS ordered)
  FROM (SELECT DISTINCT ak.asset_id AS asset_id
          FROM asset_keywords ak
          JOIN keywords k ON k.id = ak.keyword_id) AS linked;

DROP TABLE asset_keywords;
DROP TABLE keywords;

UPDATE asset_metadata_sets
   SET json_blob = json_remove(json_blob, '$.title')
 WHERE metadata_set <> ''
   AND CASE
         WHEN NOT json_valid(json_blob) THEN 0
         WHEN json_type(json_blob, '$.quilletOverrides') IS NOT 'array' THEN 0
         ELSE NOT EXISTS (SELECT 1 FROM json_each(json_blob, '$.quilletOverrides') o
                           WHERE o.value = 'title')
       END;

UPDATE asset_metadata_sets
   SET json_blob = json_remove(json_blob, '$.description')
 WHERE metadata_set <> ''
   AND CASE
         WHEN NOT json_valid(json_blob) THEN 0
         WHEN json_type(json_blob, '$.quilletOverrides') IS NOT 'array' THEN 0
         ELSE NOT EXISTS (SELECT 1 FROM json_each(json_blob, '$.quilletOverrides') o
                           WHERE o.value = 'description')
       END;

UPDATE asset_metadata_sets
   SET json_blob = json_remove(json_blob, '$.keywords')
 WHERE metadata_set <> ''
   AND CASE
         WHEN NOT json_valid(json_blob) THEN 0
         WHEN json_type(json_blob, '$.quilletOverrides') IS NOT 'array' THEN 0
         ELSE NOT EXISTS (SELECT 1 FROM json_each(json_blob, '$.quilletOverrides') o
                           WHERE o.value = 'keywords')
       END;
)sql";

// Step 3: an account may own several host-transfer integrations.
constexpr std::string_view kStep3 = R"sql(
DROP INDEX IF EXISTS idx_stock_account_integrations_host_transfer_account;
CREATE INDEX IF NOT EXISTS idx_stock_account_integrations_host_transfer_account ON stock_account_integrations(account_id, created_at_utc, id) WHERE kind = 'host-transfer';
)sql";

// Step 4: per-job choice of the description as title; NULL keeps the connector's own.
constexpr std::string_view kStep4 = R"sql(
ALTER TABLE destination_jobs ADD COLUMN use_description_as_title INTEGER CHECK(use_description_as_title IN (0,1));
)sql";

// Step 5: logical-asset lookups by basename key.
constexpr std::string_view kStep5 = R"sql(
CREATE INDEX IF NOT EXISTS idx_assets_basename_key ON assets(basename_key);
CREATE INDEX IF NOT EXISTS idx_logical_asset_identities_basename ON logical_asset_identities(basename_key, updated_at_utc);
)sql";

// Step 6: one Send action groups its jobs; history lists by creation time.
constexpr std::string_view kStep6 = R"sql(
ALTER TABLE destination_jobs ADD COLUMN send_group_id TEXT;
ALTER TABLE direct_transfer_jobs ADD COLUMN send_group_id TEXT;
CREATE INDEX IF NOT EXISTS idx_destination_jobs_created ON destination_jobs(created_at_utc);
)sql";

// Step 2 turns an asset's keywords "sea" at position 0 and "sky" at position 1 into ["sea","sky"];
// equal positions fall back to the keyword id, and an asset without keywords gets no row. A named
// set whose quilletOverrides is ["title"] keeps its title and loses description and keywords,
// while a set without that array is left alone. Step 3 must drop its index first: the name is
// reused, so IF NOT EXISTS alone would keep the unique one and its limit of one host-transfer link
// per account. Keep versions rising without gaps, the last one equal to kCatalogSchemaVersion.
constexpr MigrationStep kSteps[] = {
    {1, kStep1}, {2, kStep2}, {3, kStep3}, {4, kStep4}, {5, kStep5}, {6, kStep6},
};

}  // namespace

// The span covers the whole static array, so it stays valid for the life of the program, costs no
// copy and grows by itself when an entry is appended. The position of an entry is its version
// minus one: a catalog at version 3 still needs the entries from index 3 on, which are versions 4,
// 5 and 6.
std::span<const MigrationStep> catalog_migration_steps() { return kSteps; }

}  // namespace quillet::db
