#include "delivery/delivery_jobs/run_document.h"

#include <algorithm>
#include <system_error>
#include <unordered_map>
#include <variant>

#include "catalog/stock_policy/evaluation.h"
#include "db/destination/destination_job_state.h"
#include "db/repository/common_metadata.h"
#include "db/repository/definitions.h"
#include "db/repository/metadata_sets/reads.h"
#include "db/repository/releases/release_queries.h"
#include "delivery/delivery_jobs/destination_context.h"
#include "delivery/delivery_jobs/prerun_check.h"
#include "lib/atomic_write.h"
#include "lib/errors.h"
#include "lib/json/codec.h"
#include "lib/json/record.h"
#include "lib/text.h"
#include "services/services.h"
#include "transfer/destination_transfer_policy/destination_transfer_policy.h"

namespace quillet::delivery::delivery_jobs {

QUILLET_JSON_RECORD_DEFINE(DestinationMarkerStatus,
    field<&Self::uploaded>("uploaded"),
    field<&Self::submitted>("submitted"));

QUILLET_JSON_RECORD_DEFINE(RunAssetExtra,
    field<&Self::fictional_models>("fictionalModels").defaulted(),
    field<&Self::case_number>("caseNumber").omit_when_none(),
    field<&Self::price>("price").omit_when_none(),
    field<&Self::includes_audio>("includesAudio").defaulted(),
    field<&Self::looped>("looped").defaulted(),
    field<&Self::license_w_el>("licenseWEl").defaulted(),
    field<&Self::license_p_el>("licensePEl").defaulted(),
    field<&Self::license_sr_el>("licenseSREl").defaulted(),
    field<&Self::license_sr_el_price>("licenseSRElPrice").omit_when_none());

QUILLET_JSON_RECORD_DEFINE(RunAssetMetadata,
    field<&Self::title>("title").defaulted(),
    field<&Self::description>("description").defaulted(),
    field<&Self::keywords>("keywords").defaulted(),
    field<&Self::country>("country").omit_when_none(),
    field<&Self::categories>("categories").defaulted(),
    field<&Self::date_taken>("dateTaken").omit_when_none(),
    field<&Self::editorial>("editorial").defaulted(),
    field<&Self::mature>("mature").defaulted(),
    field<&Self::ai_generated>("aiGenerated").defaulted(),
    field<&Self::ai_generated_people>("aiGeneratedPeople").defaulted(),
    field<&Self::looped_video>("loopedVideo").defaulted(),
    field<&Self::alpha_channel>("alphaChannel").defaulted(),
    field<&Self::as_illustration>("asIllustration").defaulted(),
    field<&Self::render3d>("render3d").defaulted(),
    field<&Self::extra>("extra").defaulted());

QUILLET_JSON_RECORD_DEFINE(RunFileRef,
    field<&Self::path>("path"));

QUILLET_JSON_RECORD_DEFINE(RunAssetFiles,
    field<&Self::main>("main"),
    field<&Self::preview>("preview").omit_when_none(),
    field<&Self::xmp>("xmp").omit_when_none(),
    field<&Self::ims_props>("imsProps").omit_when_none());

QUILLET_JSON_RECORD_DEFINE(RunRelease,
    field<&Self::asset_id>("assetId"),
    field<&Self::title>("title"),
    field<&Self::release_type>("releaseType"),
    field<&Self::file>("file"));

QUILLET_JSON_RECORD_DEFINE(RunTransfer,
    field<&Self::local_path>("localPath"),
    field<&Self::remote_filename>("remoteFilename"));

QUILLET_JSON_RECORD_DEFINE(RunAsset,
    field<&Self::asset_id>("assetId"),
    field<&Self::asset_type>("assetType"),
    field<&Self::retry_existing_only>("retryExistingOnly").defaulted().omit_when_empty(),
    field<&Self::retry_upload_id>("retryUploadId").omit_when_none(),
    field<&Self::destination_state>("destinationState"),
    field<&Self::files>("files"),
    field<&Self::metadata>("metadata"),
    field<&Self::releases>("releases").defaulted(),
    field<&Self::transfer>("transfer").omit_when_none());

QUILLET_JSON_RECORD_DEFINE(RunDocument,
    field<&Self::schema>("schema"),
    field<&Self::version>("version"),
    field<&Self::job_id>("jobId"),
    field<&Self::destination_id>("destinationId"),
    field<&Self::account_id>("accountId"),
    field<&Self::operation>("operation"),
    field<&Self::submit_mode>("submitMode"),
    field<&Self::batch_name>("batchName").omit_when_none(),
    field<&Self::use_description_as_title>("useDescriptionAsTitle").omit_when_none(),
    field<&Self::result_path>("resultPath"),
    field<&Self::assets>("assets").defaulted());

namespace {

namespace policy = catalog::stock_policy;
namespace naming = transfer::destination_transfer_policy;

Error file_missing() { return fail_code_only(err::destinationAssetFileMissing); }
Error file_missing(std::string_view detail) { return fail_coded(err::destinationAssetFileMissing, detail); }

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::optional<RunFileRef> file_ref_if_set(const std::optional<std::string>& path) {
  if (!path || path->empty()) return std::nullopt;
  return RunFileRef{*path};
}

// The type a connector is told: an illustration is still a photo to it.
Result<std::string> run_asset_type(models::AssetType kind) {
  switch (kind) {
    case models::AssetType::Image:
      return std::string("photo");
    case models::AssetType::Video:
      return std::string("video");
    case models::AssetType::Vector:
      return std::string("vector");
    case models::AssetType::Unknown:
      break;
  }
  return file_missing();
}

// The release assets of the catalog, read when the first asset of a run names a
// release, and looked up by catalog id, then by ImStocker id.
class ReleaseIndex {
 public:
  explicit ReleaseIndex(Services& services) : services_(services) {}

  Result<const db::ReleaseAssetItem*> find(const std::string& id) {
    if (!loaded_) {
      items_ = QTRY(db::list_assets_with_releases(services_.catalog(), std::nullopt));
      for (const db::ReleaseAssetItem& item : items_) by_id_.emplace(item.asset_id, &item);
      for (const db::ReleaseAssetItem& item : items_)
        if (item.imstocker_asset_id) by_imstocker_id_.emplace(*item.imstocker_asset_id, &item);
      loaded_ = true;
    }
    if (auto hit = by_id_.find(id); hit != by_id_.end()) return hit->second;
    if (auto hit = by_imstocker_id_.find(id); hit != by_imstocker_id_.end()) return hit->second;
    return static_cast<const db::ReleaseAssetItem*>(nullptr);
  }

 private:
  Services& services_;
  bool loaded_ = false;
  std::vector<db::ReleaseAssetItem> items_;
  // The first item of each id wins, as a scan in list order would find it.
  std::unordered_map<std::string, const db::ReleaseAssetItem*> by_id_;
  std::unordered_map<std::string, const db::ReleaseAssetItem*> by_imstocker_id_;
};

std::optional<std::string> text_member(const json::Value& reference, std::string_view key) {
  const json::Value* member = reference.find(key);
  const std::string* text = member ? member->if_string() : nullptr;
  if (!text || trim_unicode_whitespace(*text).empty()) return std::nullopt;
  return *text;
}

// The reference's own title or name, else the release asset's title, else its
// file name without the extension, else its id. The release listing already puts
// the file name in place of a blank title; that stand-in is not a title here.
std::string release_title(const json::Value& reference, const db::ReleaseAssetItem& release) {
  if (std::optional<std::string> own = text_member(reference, "title")) return *own;
  if (std::optional<std::string> name = text_member(reference, "name")) return *name;
  const std::filesystem::path file(release.full_path);
  if (release.title != file.filename().string()) {
    std::string title = trim_unicode_whitespace(release.title);
    if (!title.empty()) return title;
  }
  std::string stem = file.stem().string();
  return stem.empty() ? release.asset_id : stem;
}

Result<std::vector<RunRelease>> run_releases(const models::CommonMetadata& common, ReleaseIndex& index) {
  std::vector<RunRelease> releases;
  std::set<std::string> handled;
  for (const json::Value& reference : common.releases) {
    if (!reference.is_object()) continue;
    const json::Value* id_value = reference.find("assetId");
    const std::string* id_text = id_value ? id_value->if_string() : nullptr;
    const std::string id = id_text ? trim_unicode_whitespace(*id_text) : std::string();
    if (id.empty()) return file_missing("release assetId");
    if (!handled.insert(id).second) continue;
    const db::ReleaseAssetItem* release = QTRY(index.find(id));
    if (!release || !is_regular_file(release->full_path)) return file_missing("release " + id);
    releases.push_back(RunRelease{release->asset_id, release_title(reference, *release),
                                  release->details.release_type == "PR" ? "property" : "model",
                                  RunFileRef{release->full_path}});
  }
  return releases;
}

// The file and remote name under the agency's naming rules; a name equal to one
// already in the run but for ASCII case would overwrite it on a case-insensitive
// host.
Result<RunTransfer> run_transfer(const policy::EffectiveStockPolicy& stock_policy, std::string_view destination_id,
                                 const models::Asset& asset, std::string_view type_name,
                                 const std::vector<RunAsset>& earlier) {
  if (asset.asset_type == models::AssetType::Unknown) return file_missing();
  std::optional<std::filesystem::path> preview;
  if (asset.preview_path && !asset.preview_path->empty()) preview = std::filesystem::path(*asset.preview_path);
  const naming::DestinationTransferOutcome outcome = naming::apply_destination_transfer_policy(
      destination_id, asset.id, type_name, std::filesystem::path(asset.full_path), preview,
      stock_policy.transfer.filename_mode == FilenameMode::Preserve);
  if (const auto* failure = std::get_if<naming::TransferNameFailure>(&outcome))
    return fail_coded(err::destinationTransferFilenameInvalid, naming::transfer_name_failure_code(*failure));
  const auto& named = std::get<naming::DestinationTransfer>(outcome);
  for (const RunAsset& entry : earlier)
    if (entry.transfer && ascii_case_insensitive_equal(entry.transfer->remote_filename, named.remote_name))
      return fail_coded(err::destinationTransferFilenameCollision, entry.asset_id + " vs " + asset.id);
  return RunTransfer{path_to_text(named.transfer_path), named.remote_name};
}

}  // namespace

Status write_run_document(FileIo& io, const std::filesystem::path& path, const RunDocument& document) {
  Result<std::string> text = json::try_to_json_pretty(document);
  if (!text.ok()) return fail_coded(err::destinationRunWrite, text.error());
  // One writer per job folder, so the temporary name needs no uniqueness of its own.
  // The connector writes in the folder too: a folder it left at either name goes.
  return write_file_atomic(io, path, *text, path.filename().native() + ".tmp", err::destinationRunWrite, kUmaskFileMode,
                           FolderAtName::remove);
}

Result<std::filesystem::path> build_destination_run(Services& services, StockDefinitionsView stocks,
                                                    const models::DestinationJob& job,
                                                    const std::vector<models::Asset>& assets,
                                                    const RunRetryHints& retry) {
  const DestinationContext context = QTRY(resolve_destination_connector(services, job));
  if (!is_uuid_text(job.id)) return fail_code_only(err::destinationJobNotFound);

  const std::filesystem::path job_dir = services.profile().destination_jobs_dir() / job.id;
  const std::filesystem::path diagnostics_dir = job_dir / "diagnostics";
  if (std::error_code ec = services.file_io().create_folders(diagnostics_dir, Durability::replace))
    return Error{coded_error_io(err::destinationRunWrite, ec)};
  const std::filesystem::path run_path = job_dir / "run.json";
  const std::filesystem::path result_path = job_dir / "result.json";

  std::unordered_map<std::string, const models::Asset*> by_id;
  for (const models::Asset& asset : assets) by_id.emplace(asset.id, &asset);

  const policy::EffectiveStockPolicy stock_policy = destination_stock_policy(stocks.definitions, job.destination_id);
  const std::string set_name = destination_metadata_set_name(stocks.definitions, job.destination_id);
  ReleaseIndex releases(services);
  db::CatalogPool& catalog = services.catalog();

  RunDocument document;
  document.job_id = job.id;
  document.destination_id = job.destination_id;
  document.account_id = job.account_id;
  document.operation = job.operation;
  document.submit_mode = job.submit_mode;
  document.batch_name = job.batch_name;
  document.use_description_as_title = job.use_description_as_title;
  document.result_path = path_to_text(result_path);

  for (const models::DestinationJobItem& item : job.items) {
    if (is_skipped_item_state(item.state)) continue;
    const auto found = by_id.find(item.asset_id);
    if (found == by_id.end()) return file_missing();
    const models::Asset& asset = *found->second;
    if (!is_regular_file(asset.full_path)) return file_missing(asset.file_name);

    const models::CommonMetadata common = QTRY(db::load_common_metadata_with_draft(catalog, asset.id));
    const models::EffectiveMetadataSet set = QTRY(db::load_effective_metadata_set(catalog, asset.id, set_name));
    RunAsset entry;
    entry.metadata = build_delivery_metadata(set, common, job.destination_id, asset.asset_type);
    entry.destination_state = QTRY(asset_marker_status(services, asset.id, stocks.aliases, job.destination_id));

    const std::string_view type_name = policy_type_name(asset.asset_type, entry.metadata);
    if (job.operation != "inspect") {
      const std::vector<policy::StockPolicyIssue> issues = policy::evaluate_stock_policy(
          stock_policy, asset, type_name, entry.metadata.ai_generated, entry.metadata.ai_generated_people,
          entry.metadata.editorial, delivers_file(context.plan.upload_mode, entry.destination_state));
      if (std::any_of(issues.begin(), issues.end(), [](const policy::StockPolicyIssue& i) { return i.blocking; }))
        return fail_code_only(err::destinationStockPolicyBlocked);
    }
    if (context.plan.uses_host_transfer)
      entry.transfer = QTRY(run_transfer(stock_policy, job.destination_id, asset, type_name, document.assets));

    entry.asset_id = asset.id;
    entry.asset_type = QTRY(run_asset_type(asset.asset_type));
    entry.retry_existing_only = retry.existing_only.contains(asset.id);
    if (auto upload = retry.upload_ids.find(asset.id); upload != retry.upload_ids.end())
      entry.retry_upload_id = upload->second;
    entry.files.main = RunFileRef{asset.full_path};
    entry.files.preview = file_ref_if_set(asset.preview_path);
    entry.files.xmp = file_ref_if_set(asset.ims_xmp_path);
    entry.files.ims_props = file_ref_if_set(asset.ims_props_path);
    if (!common.releases.empty()) entry.releases = QTRY(run_releases(common, releases));
    document.assets.push_back(std::move(entry));
  }

  QTRY(write_run_document(services.file_io(), run_path, document));
  QTRY(db::set_destination_job_paths(catalog, job.id, path_to_text(run_path), path_to_text(result_path),
                                     path_to_text(diagnostics_dir)));
  return run_path;
}

Result<std::filesystem::path> build_destination_run(Services& services, const models::DestinationJob& job,
                                                    const std::vector<models::Asset>& assets,
                                                    const RunRetryHints& retry) {
  const std::vector<models::StockDefinition> definitions = QTRY(db::get_stock_definitions(services.catalog()));
  const models::StockAliasMap aliases = models::build_stock_alias_map(definitions);
  return build_destination_run(services, StockDefinitionsView{definitions, aliases}, job, assets, retry);
}

}  // namespace quillet::delivery::delivery_jobs
