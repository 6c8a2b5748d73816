/*
 * Expands one macro list twice, so that a single X line yields both a constant inside
 * ErrorCodeTable and a shorter name for it in err. ErrorCode's constructor is private and
 * befriends only the table, which makes the list the one place where code texts enter the type.
 * Code that takes an ErrorCode can therefore rely on its text being listed here. The order of the
 * declarations matters: the class must be complete before the table creates constants of it, and
 * the table must exist before err copies from it. The constants are built at compile time, so they
 * can be used during static initialisation.
 */
#pragma once
// The table of error codes. A coded error ("quillet:<code>|<detail>") is built only
// from a code named here, so a misspelt code is a compile error rather than a text
// the front end cannot translate. Some codes travel bare instead, without prefix or
// detail: as the whole error text, or as the error stored on a job or item, alone or
// followed by ": " and a detail.
// Keep the list sorted; add a code where it falls.

#include <span>
#include <string_view>

namespace quillet {

// A small value type around one code text. It can be copied and assigned freely, but there is no
// default constructor and no public way to make one from a string, so an ErrorCode without a
// listed text cannot be declared by accident. Code that may have no error to report needs
// something like std::optional<ErrorCode> rather than an empty code. A text that arrives at run
// time cannot be converted either; it has to be compared with the text of the known codes.
class ErrorCode {
 public:
  // Returns the bare code, without the "quillet:" prefix or any detail. The view points at a
  // string literal, so it stays valid for the whole run, even after the ErrorCode it came from is
  // gone. The text can differ from the C++ name: err::cloud_http_client gives "cloud.http_client",
  // with a dot that an identifier cannot hold. Anything that stores or matches codes must use this
  // text and not the identifier.
  constexpr std::string_view text() const { return text_; }
  // Compares characters, not addresses, so the copy in err equals the table's member, as would two
  // names given the same text. Similar names are still different codes: destinationJobNotFound and
  // destination_job_not_found carry different texts and compare unequal. Because the constructor
  // is explicit and private, a code cannot be compared directly with a string; compare text()
  // instead. C++20 derives != from this operator.
  friend constexpr bool operator==(ErrorCode a, ErrorCode b) { return a.text_ == b.text_; }

 private:
  // The only grant of access to the constructor. It also introduces the name ErrorCodeTable into
  // the namespace before the struct is defined. Since a struct cannot be reopened after its
  // definition, no other source file can add codes to it; befriending anything else would let
  // codes appear outside the list.
  friend struct ErrorCodeTable;
  // constexpr lets the table's members be compile-time constants. The text is kept as a view and
  // not copied, so the argument must outlive every copy of the code; the string literals in the
  // list do. Passing a temporary std::string here would leave text_ dangling.
  constexpr explicit ErrorCode(std::string_view text) : text_(text) {}
  // Not owned. Copying an ErrorCode copies just this pointer and length, which is why codes are
  // passed by value.
  std::string_view text_;
};

// X(identifier, "code text")
#define QUILLET_ERROR_CODES(X) \
  X(aiTaskRetrySettingsMissing, "aiTaskRetrySettingsMissing") \
  X(aiTaskSettingsInvalid, "aiTaskSettingsInvalid") \
  X(assetNotFound, "assetNotFound") \
  X(assetNotInCatalog, "assetNotInCatalog") \
  X(automationAlreadyRunning, "automationAlreadyRunning") \
  X(automationApiKeyInvalid, "automationApiKeyInvalid") \
  X(automationApiKeyMissing, "automationApiKeyMissing") \
  X(automationCacheActive, "automationCacheActive") \
  X(automationCacheRead, "automationCacheRead") \
  X(automationCacheRemove, "automationCacheRemove") \
  X(automationCacheUnsafe, "automationCacheUnsafe") \
  X(automationDiskSpaceRead, "automationDiskSpaceRead") \
  X(automationHostTransferBusy, "automationHostTransferBusy") \
  X(automationHostTransferFailed, "automationHostTransferFailed") \
  X(automationHostTransferInUse, "automationHostTransferInUse") \
  X(automationHostTransferInvalid, "automationHostTransferInvalid") \
  X(automationIdentityCheckInvalid, "automationIdentityCheckInvalid") \
  X(automationInsufficientSpace, "automationInsufficientSpace") \
  X(automationJobNotRunnable, "automationJobNotRunnable") \
  X(automationLoginNotSupported, "automationLoginNotSupported") \
  X(automationNodeMissing, "automationNodeMissing") \
  X(automationNodeTooOld, "automationNodeTooOld") \
  X(automationNotRunning, "automationNotRunning") \
  X(automationPlaywrightRuntimeMissing, "automationPlaywrightRuntimeMissing") \
  X(automationPreparationAlreadyRunning, "automationPreparationAlreadyRunning") \
  X(automationPreparationCancelled, "automationPreparationCancelled") \
  X(automationPreparationNotRunning, "automationPreparationNotRunning") \
  X(automationPromptInvalid, "automationPromptInvalid") \
  X(automationResultDescriptionInvalid, "automationResultDescriptionInvalid") \
  X(automationResultDuplicateToken, "automationResultDuplicateToken") \
  X(automationResultInvalid, "automationResultInvalid") \
  X(automationResultKeywordsInvalid, "automationResultKeywordsInvalid") \
  X(automationResultMissingToken, "automationResultMissingToken") \
  X(automationResultRead, "automationResultRead") \
  X(automationResultTitleInvalid, "automationResultTitleInvalid") \
  X(automationResultTooLarge, "automationResultTooLarge") \
  X(automationResultUnknownToken, "automationResultUnknownToken") \
  X(automationRunnerStart, "automationRunnerStart") \
  X(automationSecretProtect, "automationSecretProtect") \
  X(automationSecretRead, "automationSecretRead") \
  X(automationSecretWrite, "automationSecretWrite") \
  X(automationTimedOut, "automationTimedOut") \
  X(automationTransferCredentialsInvalid, "automationTransferCredentialsInvalid") \
  X(automationTransferCredentialsMissing, "automationTransferCredentialsMissing") \
  X(automationTransportInvalid, "automationTransportInvalid") \
  X(automation_batch_size_must_be_1_to_10, "automation.batch_size_must_be_1_to_10") \
  X(automation_cache_create, "automation.cache_create") \
  X(automation_connectors_create, "automation.connectors_create") \
  X(automation_duplicate_asset, "automation.duplicate_asset") \
  X(automation_exiftool_missing, "automation.exiftool_missing") \
  X(automation_ffmpeg_failed, "automation.ffmpeg_failed") \
  X(automation_ffmpeg_missing, "automation.ffmpeg_missing") \
  X(automation_image_create, "automation.image_create") \
  X(automation_image_decode, "automation.image_decode") \
  X(automation_image_encode, "automation.image_encode") \
  X(automation_invalid_connector_id, "automation.invalid_connector_id") \
  X(automation_invalid_key_label, "automation.invalid_key_label") \
  X(automation_invalid_key_order, "automation.invalid_key_order") \
  X(automation_invalid_selection, "automation.invalid_selection") \
  X(automation_invalid_settings, "automation.invalid_settings") \
  X(automation_job_manifest_encode, "automation.job_manifest_encode") \
  X(automation_job_manifest_finalize, "automation.job_manifest_finalize") \
  X(automation_job_manifest_write, "automation.job_manifest_write") \
  X(automation_job_missing_after_create, "automation.job_missing_after_create") \
  X(automation_job_not_found, "automation.job_not_found") \
  X(automation_no_assets, "automation.no_assets") \
  X(automation_no_failed_items, "automation.no_failed_items") \
  X(automation_not_enough_selected_assets, "automation.not_enough_selected_assets") \
  X(automation_preparation_cancelled, "automation.preparation_cancelled") \
  X(automation_proxy_finalize, "automation.proxy_finalize") \
  X(automation_regenerate_items_unavailable, "automation.regenerate_items_unavailable") \
  X(automation_result_json_invalid, "automation.result_json_invalid") \
  X(automation_retry_assets_missing, "automation.retry_assets_missing") \
  X(automation_run_lock, "automation.run_lock") \
  X(automation_selection_changed, "automation.selection_changed") \
  X(automation_shared_cache_requires_global_cleanup, "automation.shared_cache_requires_global_cleanup") \
  X(automation_source_missing, "automation.source_missing") \
  X(automation_unknown_media_type, "automation.unknown_media_type") \
  X(automation_unsupported_selection, "automation.unsupported_selection") \
  X(automation_validation_item_missing, "automation.validation_item_missing") \
  X(automation_vector_not_supported, "automation.vector_not_supported") \
  X(automation_vector_render, "automation.vector_render") \
  X(automation_xmp_verify_failed, "automation.xmp_verify_failed") \
  X(automation_xmp_write_failed, "automation.xmp_write_failed") \
  X(browserProfileResetFailed, "browserProfileResetFailed") \
  X(browserProfileSessionActive, "browserProfileSessionActive") \
  X(categoryAi_assetMissing, "categoryAi.assetMissing") \
  X(categoryAi_imageUnsupported, "categoryAi.imageUnsupported") \
  X(categoryAi_invalidRequest, "categoryAi.invalidRequest") \
  X(categoryAi_invalidResponse, "categoryAi.invalidResponse") \
  X(categoryAi_invalidTaxonomy, "categoryAi.invalidTaxonomy") \
  X(cloud_app_update_busy, "cloud.app_update_busy") \
  X(cloud_app_update_changed, "cloud.app_update_changed") \
  X(cloud_app_update_preferences_invalid, "cloud.app_update_preferences_invalid") \
  X(cloud_connector_catalog_invalid, "cloud.connector_catalog_invalid") \
  X(cloud_connector_catalog_package_mismatch, "cloud.connector_catalog_package_mismatch") \
  X(cloud_connector_catalog_request, "cloud.connector_catalog_request") \
  X(cloud_connector_catalog_status, "cloud.connector_catalog_status") \
  X(cloud_connector_catalog_unsupported, "cloud.connector_catalog_unsupported") \
  X(cloud_connector_download, "cloud.connector_download") \
  X(cloud_connector_download_status, "cloud.connector_download_status") \
  X(cloud_connector_download_too_large, "cloud.connector_download_too_large") \
  X(cloud_connector_download_url, "cloud.connector_download_url") \
  X(cloud_connector_download_url_untrusted, "cloud.connector_download_url_untrusted") \
  X(cloud_connector_incompatible, "cloud.connector_incompatible") \
  X(cloud_connector_invalid_min_app_version, "cloud.connector_invalid_min_app_version") \
  X(cloud_connector_invalid_version, "cloud.connector_invalid_version") \
  X(cloud_connector_not_published, "cloud.connector_not_published") \
  X(cloud_connector_sha256_mismatch, "cloud.connector_sha256_mismatch") \
  X(cloud_connector_signature_invalid, "cloud.connector_signature_invalid") \
  X(cloud_connector_temp_write, "cloud.connector_temp_write") \
  X(cloud_connector_updates_not_configured, "cloud.connector_updates_not_configured") \
  X(cloud_download_directory, "cloud.download_directory") \
  X(cloud_http_client, "cloud.http_client") \
  X(cloud_invalid_api_url, "cloud.invalid_api_url") \
  X(cloud_invalid_update_endpoint, "cloud.invalid_update_endpoint") \
  X(cloud_not_configured, "cloud.not_configured") \
  X(cloud_state_directory, "cloud.state_directory") \
  X(cloud_telemetry_event_invalid, "cloud.telemetry_event_invalid") \
  X(collectionNotFound, "collectionNotFound") \
  X(commonCategoryLimit, "commonCategoryLimit") \
  X(commonPatchObject, "commonPatchObject") \
  X(connectorDelete, "connectorDelete") \
  X(connectorIncompatible, "connectorIncompatible") \
  X(connectorInstall, "connectorInstall") \
  X(connectorIntegrity, "connectorIntegrity") \
  X(connectorNoRollback, "connectorNoRollback") \
  X(connectorNotFound, "connectorNotFound") \
  X(connectorPackageInvalid, "connectorPackageInvalid") \
  X(connectorPackageRead, "connectorPackageRead") \
  X(connectorRegistry, "connectorRegistry") \
  X(connectorVersionExists, "connectorVersionExists") \
  X(connector_cancelled, "connector_cancelled") \
  X(copyDraftConflict, "copyDraftConflict") \
  X(copyFailed, "copyFailed") \
  X(copyHistoryAmbiguous, "copyHistoryAmbiguous") \
  X(copyVerifyFailed, "copyVerifyFailed") \
  X(csvAmbiguousFile, "csvAmbiguousFile") \
  X(csvColumns, "csvColumns") \
  X(csvFileNotFound, "csvFileNotFound") \
  X(csvRead, "csvRead") \
  X(csvRow, "csvRow") \
  X(csvWrite, "csvWrite") \
  X(dbDirectory, "dbDirectory") \
  X(dbInitialize, "dbInitialize") \
  X(dbOpen, "dbOpen") \
  X(dbSaveAsset, "dbSaveAsset") \
  X(definitionsAliasConflict, "definitionsAliasConflict") \
  X(definitionsInvalid, "definitionsInvalid") \
  X(definitionsSave, "definitionsSave") \
  X(deleteTrashFailed, "deleteTrashFailed") \
  X(destinationAccountArchived, "destinationAccountArchived") \
  X(destinationAccountConnectorMismatch, "destinationAccountConnectorMismatch") \
  X(destinationAccountDeleteFailed, "destinationAccountDeleteFailed") \
  X(destinationAccountDestinationMismatch, "destinationAccountDestinationMismatch") \
  X(destinationAccountDestinationRequired, "destinationAccountDestinationRequired") \
  X(destinationAccountDestinationUnknown, "destinationAccountDestinationUnknown") \
  X(destinationAccountDisabled, "destinationAccountDisabled") \
  X(destinationAccountIdentityInvalid, "destinationAccountIdentityInvalid") \
  X(destinationAccountInUse, "destinationAccountInUse") \
  X(destinationAccountIntegrationMissing, "destinationAccountIntegrationMissing") \
  X(destinationAccountLabelRequired, "destinationAccountLabelRequired") \
  X(destinationAccountNotFound, "destinationAccountNotFound") \
  X(destinationAccountSessionActive, "destinationAccountSessionActive") \
  X(destinationAlreadySubmitted, "destinationAlreadySubmitted") \
  X(destinationAlreadyUploaded, "destinationAlreadyUploaded") \
  X(destinationAssetAlreadyQueued, "destinationAssetAlreadyQueued") \
  X(destinationAssetFileMissing, "destinationAssetFileMissing") \
  X(destinationBatchNameInvalid, "destinationBatchNameInvalid") \
  X(destinationBatchTooLarge, "destinationBatchTooLarge") \
  X(destinationConnectorWrongKind, "destinationConnectorWrongKind") \
  X(destinationJobNotFound, "destinationJobNotFound") \
  X(destinationJobNotQueued, "destinationJobNotQueued") \
  X(destinationJobNotRunnable, "destinationJobNotRunnable") \
  X(destinationOperationUnsupported, "destinationOperationUnsupported") \
  X(destinationReceiptNotSaved, "destinationReceiptNotSaved") \
  X(destinationResultInvalid, "destinationResultInvalid") \
  X(destinationResultRead, "destinationResultRead") \
  X(destinationResultTooLarge, "destinationResultTooLarge") \
  X(destinationRetryUnavailable, "destinationRetryUnavailable") \
  X(destinationRunWrite, "destinationRunWrite") \
  X(destinationSafeRetryUnsupported, "destinationSafeRetryUnsupported") \
  X(destinationSelectionEmpty, "destinationSelectionEmpty") \
  X(destinationStockPolicyBlocked, "destinationStockPolicyBlocked") \
  X(destinationTransferFilenameCollision, "destinationTransferFilenameCollision") \
  X(destinationTransferFilenameInvalid, "destinationTransferFilenameInvalid") \
  X(destinationTransferNotConfigured, "destinationTransferNotConfigured") \
  X(destination_connector_reported_failure, "destination.connector_reported_failure") \
  X(destination_job_item_not_found, "destination.job_item_not_found") \
  X(destination_job_not_found, "destination.job_not_found") \
  X(direct_transfer_interrupted, "direct_transfer_interrupted") \
  X(direct_transfer_lock, "direct_transfer_lock") \
  X(exiftoolArgsFile, "exiftoolArgsFile") \
  X(exiftoolArgsNewline, "exiftoolArgsNewline") \
  X(exiftoolFileList, "exiftoolFileList") \
  X(exiftoolJson, "exiftoolJson") \
  X(exiftoolJsonBuild, "exiftoolJsonBuild") \
  X(exiftoolMissing, "exiftoolMissing") \
  X(exiftoolRestoreMissing, "exiftoolRestoreMissing") \
  X(exiftoolTempJson, "exiftoolTempJson") \
  X(exiftoolWait, "exiftoolWait") \
  X(ffmpegMissing, "ffmpegMissing") \
  X(ffmpegThumbnail, "ffmpegThumbnail") \
  X(ffprobeMissing, "ffprobeMissing") \
  X(fileFolderUnknown, "fileFolderUnknown") \
  X(fileMissing, "fileMissing") \
  X(filenameEmpty, "filenameEmpty") \
  X(filenameInvalid, "filenameInvalid") \
  X(filenameReserved, "filenameReserved") \
  X(folderAlreadyExists, "folderAlreadyExists") \
  X(folderBusyIndexing, "folderBusyIndexing") \
  X(folderCreateFailed, "folderCreateFailed") \
  X(folderMissing, "folderMissing") \
  X(folderNotFound, "folderNotFound") \
  X(folderPrefixEmpty, "folderPrefixEmpty") \
  X(folderRenameFailed, "folderRenameFailed") \
  X(ftpExchangeInvalid, "ftpExchangeInvalid") \
  X(geminiAccountLabelInvalid, "geminiAccountLabelInvalid") \
  X(geminiAccountNotFound, "geminiAccountNotFound") \
  X(geminiAccountRequired, "geminiAccountRequired") \
  X(geminiAccountUnusable, "geminiAccountUnusable") \
  X(geminiBrowserReasoningUnsupported, "geminiBrowserReasoningUnsupported") \
  X(gettyKeywordsBrowserOutdated, "gettyKeywordsBrowserOutdated") \
  X(gettyKeywordsSourceMissing, "gettyKeywordsSourceMissing") \
  X(hostTransferCheckFailed, "hostTransferCheckFailed") \
  X(hostTransferCredentialsRequired, "hostTransferCredentialsRequired") \
  X(hostTransferDraftInvalid, "hostTransferDraftInvalid") \
  X(hostTransferFolderMissing, "hostTransferFolderMissing") \
  X(host_transfer_worker_failed, "host_transfer_worker_failed") \
  X(identitySwapForeignKey, "identitySwapForeignKey") \
  X(identitySwapMissing, "identitySwapMissing") \
  X(imageDecode, "imageDecode") \
  X(imageFormat, "imageFormat") \
  X(imageOpen, "imageOpen") \
  X(imsPropsContainerObject, "imsPropsContainerObject") \
  X(imsPropsInvalidJson, "imsPropsInvalidJson") \
  X(imsPropsNoParent, "imsPropsNoParent") \
  X(imsPropsNotUtf8, "imsPropsNotUtf8") \
  X(imsPropsPrimarySetObject, "imsPropsPrimarySetObject") \
  X(imsPropsRootObject, "imsPropsRootObject") \
  X(imsPropsSetInvalid, "imsPropsSetInvalid") \
  X(imsPropsSetsInvalid, "imsPropsSetsInvalid") \
  X(imsPropsTypeUnsupported, "imsPropsTypeUnsupported") \
  X(imsRecoveryChanged, "imsRecoveryChanged") \
  X(imsRecoveryDraftConflict, "imsRecoveryDraftConflict") \
  X(imsRecoveryIdentity, "imsRecoveryIdentity") \
  X(imsRecoveryVerify, "imsRecoveryVerify") \
  X(linkNotAllowed, "linkNotAllowed") \
  X(localAiConnectionFailed, "localAiConnectionFailed") \
  X(localAiEndpointInvalid, "localAiEndpointInvalid") \
  X(localAiMediaFailed, "localAiMediaFailed") \
  X(localAiReasoningUnsupported, "localAiReasoningUnsupported") \
  X(localAiRequestFailed, "localAiRequestFailed") \
  X(localAiResponseIncomplete, "localAiResponseIncomplete") \
  X(localAiResponseInvalid, "localAiResponseInvalid") \
  X(localAiRetryProviderChanged, "localAiRetryProviderChanged") \
  X(localAiSettingsInvalid, "localAiSettingsInvalid") \
  X(localAppData, "localAppData") \
  X(metadataChangedElsewhere, "metadataChangedElsewhere") \
  X(metadataKeywordTooLong, "metadataKeywordTooLong") \
  X(metadataSetPatchObject, "metadataSetPatchObject") \
  X(metadataWriteUnsupported, "metadataWriteUnsupported") \
  X(metadata_search_batch_too_large, "metadata_search_batch_too_large") \
  X(metadata_search_unknown_stock, "metadata_search_unknown_stock") \
  X(motionArrayBrowserOutdated, "motionArrayBrowserOutdated") \
  X(pathNotUtf8, "pathNotUtf8") \
  X(peopleAi_assetMissing, "peopleAi.assetMissing") \
  X(peopleAi_invalidRequest, "peopleAi.invalidRequest") \
  X(peopleAi_invalidResponse, "peopleAi.invalidResponse") \
  X(peopleAi_mediaFailed, "peopleAi.mediaFailed") \
  X(peopleAi_mediaUnsupported, "peopleAi.mediaUnsupported") \
  X(peopleAi_stale, "peopleAi.stale") \
  X(primarySetUseBatch, "primarySetUseBatch") \
  X(primarySetUseSave, "primarySetUseSave") \
  X(profileInUse, "profileInUse") \
  X(profileNewer, "profileNewer") \
  X(profileUpgrade, "profileUpgrade") \
  X(profile_restored_requires_inspection, "profile_restored_requires_inspection") \
  X(readiness_preview_too_large, "readiness_preview_too_large") \
  X(recoveryBatchEmpty, "recoveryBatchEmpty") \
  X(recoveryCommitLookup, "recoveryCommitLookup") \
  X(recoveryInvalidTransaction, "recoveryInvalidTransaction") \
  X(recoveryJournalMismatch, "recoveryJournalMismatch") \
  X(recoveryJournalUnsupported, "recoveryJournalUnsupported") \
  X(recoveryJournalWrite, "recoveryJournalWrite") \
  X(recoveryMembersMissing, "recoveryMembersMissing") \
  X(recoveryNotCommitted, "recoveryNotCommitted") \
  X(recoveryUnknownAction, "recoveryUnknownAction") \
  X(relocationAssetMissing, "relocationAssetMissing") \
  X(relocationBatchEmpty, "relocationBatchEmpty") \
  X(relocationDestinationExists, "relocationDestinationExists") \
  X(relocationDestinationNotFolder, "relocationDestinationNotFolder") \
  X(relocationDestinationTaken, "relocationDestinationTaken") \
  X(relocationDuplicateAsset, "relocationDuplicateAsset") \
  X(relocationDuplicateDestination, "relocationDuplicateDestination") \
  X(relocationGroupEmpty, "relocationGroupEmpty") \
  X(relocationNoFiles, "relocationNoFiles") \
  X(relocationProjection, "relocationProjection") \
  X(relocationSelectAsset, "relocationSelectAsset") \
  X(relocationSharedSource, "relocationSharedSource") \
  X(relocationSourceChanged, "relocationSourceChanged") \
  X(relocationTemplateEmpty, "relocationTemplateEmpty") \
  X(settingsDirectory, "settingsDirectory") \
  X(settingsImportMissingEntry, "settingsImportMissingEntry") \
  X(settingsImportRead, "settingsImportRead") \
  X(settingsImportUnknownFormat, "settingsImportUnknownFormat") \
  X(settingsImportUnsupportedVersion, "settingsImportUnsupportedVersion") \
  X(settingsImportZip, "settingsImportZip") \
  X(settingsRead, "settingsRead") \
  X(settingsWrite, "settingsWrite") \
  X(shellOpen, "shellOpen") \
  X(singleInstance, "singleInstance") \
  X(statusComputed, "statusComputed") \
  X(statusNeedsDestination, "statusNeedsDestination") \
  X(statusNotSelected, "statusNotSelected") \
  X(statusSystemDelete, "statusSystemDelete") \
  X(thumbnailCacheDirectory, "thumbnailCacheDirectory") \
  X(thumbnailCreate, "thumbnailCreate") \
  X(thumbnailSave, "thumbnailSave") \
  X(toolFailed, "toolFailed") \
  X(toolLaunch, "toolLaunch") \
  X(verifyMismatch, "verifyMismatch")

// Holds the constants themselves. They sit in a struct because friendship can be given to a class
// but not to a namespace: the initialisers of static members are checked with the access rights of
// their class, while the same definitions written directly in err would be refused the private
// constructor. They cannot be static constexpr members of ErrorCode itself either, since that type
// is still incomplete inside its own body.
struct ErrorCodeTable {
// Turns one list entry into one member. X(cloud_http_client, "cloud.http_client") becomes static
// constexpr ErrorCode cloud_http_client{"cloud.http_client"}; with the first argument used as a
// name and the second as its text. The semicolon belongs to this macro because the list puts
// nothing between its entries.
#define QUILLET_ERROR_CODE_MEMBER(name, text) static constexpr ErrorCode name{text};
  // A repeated identifier fails to compile here as a second member of the same name. A repeated
  // text under another identifier does compile and gives two codes that compare equal, so a new
  // entry's text needs checking by eye. The list is one logical line: each entry but the last ends
  // in a backslash, so an entry added at the end must give the former last one its backslash, and
  // a // comment between entries would swallow all that follow. The entries are ordered by
  // identifier in byte order, where capitals come before the underscore and the underscore before
  // small letters: automationTransportInvalid, then automation_batch_size_must_be_1_to_10.
  QUILLET_ERROR_CODES(QUILLET_ERROR_CODE_MEMBER)
#undef QUILLET_ERROR_CODE_MEMBER
};

namespace err {
// The alias copies the member, which needs only the public copy constructor and so no friendship.
// inline makes each name a single object across all source files that include the header, instead
// of one per file. Callers can write err::fileMissing without knowing about the table.
#define QUILLET_ERROR_CODE_ALIAS(name, text) inline constexpr ErrorCode name = ErrorCodeTable::name;
// Runs the same list a second time, so the names in err cannot drift from the table: an entry
// added, renamed or removed changes both. Removing or renaming one breaks the build wherever its
// err name is still used, but changing only its text does not, although stored errors and
// translations may still hold the old text. The helper macros are undefined after use, while
// QUILLET_ERROR_CODES stays defined for whoever includes the header and can be expanded again with
// another X.
QUILLET_ERROR_CODES(QUILLET_ERROR_CODE_ALIAS)
#undef QUILLET_ERROR_CODE_ALIAS
}  // namespace err

// Every code of the table, in table order.
std::span<const ErrorCode> all_error_codes();

}  // namespace quillet
