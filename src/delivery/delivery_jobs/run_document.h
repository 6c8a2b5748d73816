#pragma once
// The run folder of a delivery job and its run.json: everything the connector
// needs to deliver the job's assets (files, metadata for the agency, releases and,
// through a transfer host, the remote file names), written once after the job is
// inserted and before it runs. The connector writes result.json beside it, and a
// retry reads an earlier run.json back.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "delivery/delivery_jobs/asset_evaluation.h"
#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/destination/destination_jobs.h"

namespace quillet {
class FileIo;
class Services;
}

namespace quillet::delivery::delivery_jobs {

inline constexpr std::string_view kRunDocumentSchema = "quillet-destination-run";
inline constexpr std::uint32_t kRunDocumentVersion = 2;

// JSON forms of the evaluation's records as run.json writes them.
QUILLET_JSON_RECORD(DestinationMarkerStatus);
QUILLET_JSON_RECORD(RunAssetExtra);
QUILLET_JSON_RECORD(RunAssetMetadata);

struct RunFileRef {
  std::string path;

  bool operator==(const RunFileRef&) const = default;
};
QUILLET_JSON_RECORD(RunFileRef);

// An absent member is left out of the JSON.
struct RunAssetFiles {
  RunFileRef main;
  std::optional<RunFileRef> preview;
  std::optional<RunFileRef> xmp;
  std::optional<RunFileRef> ims_props;

  bool operator==(const RunAssetFiles&) const = default;
};
QUILLET_JSON_RECORD(RunAssetFiles);

struct RunRelease {
  std::string asset_id;
  std::string title;
  std::string release_type;  // "model" or "property"
  RunFileRef file;

  bool operator==(const RunRelease&) const = default;
};
QUILLET_JSON_RECORD(RunRelease);

struct RunTransfer {
  std::string local_path;
  std::string remote_filename;

  bool operator==(const RunTransfer&) const = default;
};
QUILLET_JSON_RECORD(RunTransfer);

struct RunAsset {
  std::string asset_id;
  std::string asset_type;            // "photo" (illustrations too), "video", "vector"
  bool retry_existing_only = false;  // written only when true
  std::optional<std::string> retry_upload_id;
  DestinationMarkerStatus destination_state;
  RunAssetFiles files;
  RunAssetMetadata metadata;
  std::vector<RunRelease> releases;     // always written
  std::optional<RunTransfer> transfer;  // only for jobs whose files go through a host

  bool operator==(const RunAsset&) const = default;
};
QUILLET_JSON_RECORD(RunAsset);

struct RunDocument {
  std::string schema{kRunDocumentSchema};
  std::uint32_t version = kRunDocumentVersion;
  std::string job_id;
  std::string destination_id;
  std::string account_id;
  std::string operation;
  std::string submit_mode;
  std::optional<std::string> batch_name;         // left out when none
  std::optional<bool> use_description_as_title;  // left out when not stated
  std::string result_path;
  std::vector<RunAsset> assets;  // the job's items that are not skipped, in item order

  bool operator==(const RunDocument&) const = default;
};
QUILLET_JSON_RECORD(RunDocument);

// What a retry hands over from the earlier attempt; empty for a new job.
struct RunRetryHints {
  std::set<std::string> existing_only;               // asset ids that may already be at the agency
  std::map<std::string, std::string> upload_ids;     // asset id -> earlier upload (or remote asset) id
};

// Two-space pretty JSON without a trailing newline, replacing `path` whole: the
// content is flushed before the rename, so a crash leaves the old document or the
// new one, never a torn one; every step is one of `io`. Errors:
// "quillet:destinationRunWrite|<detail>".
Status write_run_document(FileIo& io, const std::filesystem::path& path, const RunDocument& document);

// Builds the job's run folder (`diagnostics` in it), writes run.json for the
// job's active items and records the run, result and diagnostics paths on the
// job row. Returns the path of run.json. `assets` are the catalog assets of the
// job's items. The first failure ends the build; run.json is written only when
// every entry was built.
Result<std::filesystem::path> build_destination_run(Services& services, StockDefinitionsView stocks,
                                                    const models::DestinationJob& job,
                                                    const std::vector<models::Asset>& assets,
                                                    const RunRetryHints& retry = {});
Result<std::filesystem::path> build_destination_run(Services& services, const models::DestinationJob& job,
                                                    const std::vector<models::Asset>& assets,
                                                    const RunRetryHints& retry = {});

}  // namespace quillet::delivery::delivery_jobs
