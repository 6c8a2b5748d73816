/*
 * Turns a connector id and version into a runnable destination connector whose entry point is a
 * Node module kept in this program as a string. Resolving goes from the id to a profile, to the
 * account linked with it, and only then to the script on disk, so a request refused on the way
 * leaves the runtime folder untouched. The module later gets the same id, cuts the prefix off
 * again and uploads under the profile id that remains. The id parser, the script and the resolver
 * therefore have to agree on the prefix.
 */
#include "transfer/host_transfer/transfer_connector.h"

#include <system_error>

#include "db/destination_accounts/account_integrations.h"
#include "db/destination_accounts/stock_accounts.h"
#include "transfer/host_transfer/profiles.h"
#include "lib/atomic_write.h"
#include "lib/errors.h"
#include "lib/read_file.h"

namespace quillet::transfer::host_transfer {

// Up to `parallelUploads` loops share the counter `next`; no await stands between its test and its
// increment, so an index is handed out once. Results are stored by index and keep the order of the
// assets whichever upload ends first. An upload whose commit fails stays "uploaded" with the
// message in its errors, since the remote file exists by then. With 3 assets and 1 failed upload
// the run is "partially_completed"; with no assets it is "uploaded", as 0 of 0 succeeded. The
// result is written beside its target and renamed, so a reader finds no half-written JSON.
const std::string_view kWorkerScript = R"JS(import { readFile, writeFile, rename } from "node:fs/promises";
import path from "node:path";

const PREFIX = "host-transfer--";

function messageOf(error) {
  const text = error && typeof error.message === "string" ? error.message : String(error);
  return text.slice(0, 500);
}

async function writeJsonAtomic(target, value) {
  const temporary = target + ".tmp";
  await writeFile(temporary, JSON.stringify(value, null, 2), "utf8");
  await rename(temporary, target);
}

export async function run(context) {
  if (context.mode !== "destination_run" || !context.runtime || !context.runtime.transfer) {
    throw new Error("host_transfer_runtime_missing");
  }
  const document = JSON.parse(await readFile(context.runPath, "utf8"));
  if (document.schema !== "quillet-destination-run" || document.version !== 2 || document.operation !== "upload") {
    throw new Error("host_transfer_run_invalid");
  }
  if (typeof context.connectorId !== "string" || !context.connectorId.startsWith(PREFIX)) {
    throw new Error("host_transfer_profile_invalid");
  }
  const profileId = context.connectorId.slice(PREFIX.length);
  const assets = Array.isArray(document.assets) ? document.assets : [];
  const items = new Array(assets.length);
  let next = 0;

  async function uploadNext() {
    while (next < assets.length) {
      const index = next++;
      const asset = assets[index];
      const assetId = asset.assetId;
      if (context.signal && context.signal.aborted) {
        items[index] = { assetId, state: "cancelled", errors: ["connector_cancelled"], warnings: [] };
        continue;
      }
      let item = null;
      try {
        const mainPath = asset.files && asset.files.main ? asset.files.main.path : undefined;
        const transfer = asset.transfer || {};
        const localPath = transfer.localPath ?? mainPath;
        const remotePath = transfer.remoteFilename ?? path.basename(mainPath);
        const result = await context.runtime.transfer.upload({ profileId, assetId, localPath, remotePath });
        item = {
          assetId,
          state: "uploaded",
          remote: { page: result.remotePath, postcondition: "host_transfer_uploaded" },
          errors: [],
          warnings: [],
        };
        items[index] = item;
        await context.runtime.destination.commit(item);
        await context.emit({ type: "destination_upload_present", assetId });
      } catch (error) {
        const message = messageOf(error);
        if (item && item.state === "uploaded") {
          item.errors = [message];
        } else {
          const state = context.signal && context.signal.aborted ? "cancelled" : "upload_failed";
          items[index] = { assetId, state, errors: [message], warnings: [] };
        }
        await context.emit({ type: "destination_asset_failed", assetId, message });
      }
    }
  }

  const parallel = Math.max(1, Math.min(Number(context.runtime.transfer.parallelUploads) || 1, assets.length));
  const workers = [];
  for (let i = 0; i < parallel && i < assets.length; i++) workers.push(uploadNext());
  await Promise.all(workers);

  const uploaded = items.filter((item) => item.state === "uploaded").length;
  let state;
  if (uploaded === items.length) state = "uploaded";
  else if (uploaded > 0) state = "partially_completed";
  else state = context.signal && context.signal.aborted ? "cancelled" : "failed";
  await writeJsonAtomic(document.resultPath, {
    schema: "quillet-destination-result",
    version: 2,
    jobId: document.jobId,
    destinationId: document.destinationId,
    accountId: document.accountId,
    operation: document.operation,
    state,
    error: state === "uploaded" ? null : "host_transfer_batch_incomplete",
    items,
  });
}
)JS";

// Takes "host-transfer--ab_1" to "ab_1"; the bare prefix gives none. The prefix is compared with
// its case, and the result is a copy, so it doesn't depend on the caller's buffer.
std::optional<std::string> parse_host_transfer_connector_id(std::string_view connector_id) {
  if (!connector_id.starts_with(kTransferConnectorPrefix)) return std::nullopt;
  const std::string_view rest = connector_id.substr(kTransferConnectorPrefix.size());
  if (rest.empty() || rest.size() > 128) return std::nullopt;
  for (char c : rest) {
    // Ranges are spelled out instead of using isalnum, whose answer depends on the locale.
    // Slashes, spaces and bytes outside ASCII end the parse with none.
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
    if (!allowed) return std::nullopt;
  }
  return std::string(rest);
}

// Can run before every use: with the right text in place it only makes sure of the folder, reads
// the file and returns its path.
Result<std::filesystem::path> ensure_host_transfer_worker_script(FileIo& io, const ProfileLayout& profile) {
  const std::filesystem::path folder = profile.automation_runtime_dir();
  if (std::error_code ec = io.create_folders(folder, Durability::replace))
    return fail_coded(err::automationRunnerStart, io_error_to_string(ec));
  const std::filesystem::path script = folder / kWorkerScriptName;
  std::string present;
  // A missing or unreadable file gives a nonzero result and falls through to the write, just as a
  // file with other text does. Comparing the whole text means that a changed kWorkerScript
  // replaces an older copy even though the file name stays the same.
  if (read_whole_file(script, present) == 0 && present == kWorkerScript) return script;
  QTRY(write_file_atomic(io, script, kWorkerScript, kUmaskFileMode));
  return script;
}

// The checks run from cheap to costly: version and id form need no catalog, then come the profile,
// its account and the account's state. Each failure returns at once with its own error.
Result<models::ResolvedConnector> resolve_host_transfer_connector(db::CatalogPool& pool, FileIo& io,
                                                                  const ProfileLayout& profile,
                                                                  std::string_view connector_id,
                                                                  std::string_view version) {
  // The match is exact, so "1.0" or "1.0.1" is refused; a stored job that names another version
  // doesn't run with this script.
  if (version != kTransferConnectorVersion) return fail_code_only(err::destinationJobNotRunnable);
  const std::optional<std::string> profile_id = parse_host_transfer_connector_id(connector_id);
  if (!profile_id) return fail_code_only(err::destinationConnectorWrongKind);
  // The profile itself isn't needed here, only the failure if it can't be found.
  QTRY(find_host_transfer_profile(pool, *profile_id));
  const std::optional<std::string> account_id = QTRY(db::find_profile_account_id(pool, *profile_id));
  if (!account_id) return fail_code_only(err::destinationAccountIntegrationMissing);
  const models::StockAccount account = QTRY(db::require_usable_account(pool, *account_id));
  const std::filesystem::path script = QTRY(ensure_host_transfer_worker_script(io, profile));
  models::ResolvedConnector connector;
  connector.id = std::string(connector_id);
  connector.version = std::string(kTransferConnectorVersion);
  connector.kind = "destination";
  // The destination comes from the linked account, as the connector id names just a profile.
  connector.destination_id = account.destination_id;
  connector.capabilities = {"host-transfer-v1"};
  // The script throws on a run document whose operation isn't "upload" or whose version isn't 2,
  // so these values and the script have to change together.
  connector.operations = {"upload"};
  connector.protocol_version = 2;
  connector.package_dir = script.parent_path();
  connector.entrypoint = script;
  return connector;
}

}  // namespace quillet::transfer::host_transfer
