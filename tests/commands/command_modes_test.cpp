// Where each command's body runs: every command the program registers must run in
// the mode the front end's contract gives it. A synchronous body runs on the thread
// that reads requests, so one there that waits on the catalog, the disk or the network
// holds up every other request.

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "shell/command.h"
#include "shell/dispatch.h"

namespace quillet {
namespace {

using shell::Mode;

// The contract: every command the front end may call, by mode.
constexpr std::string_view kSync[] = {
    "cancel_getty_keyword_run", "cancel_motionarray_run", "close_native_video", "create_jpeg_derivatives",
    "default_csv_export_profiles", "default_trademark_words", "get_app_info", "get_cloud_status",
    "get_getty_keyword_run", "get_metadata_shortening_prompt_defaults", "get_motionarray_prompt_presets",
    "get_motionarray_run", "invalidate_thumbnail", "prefetch_inspector_previews", "start_ims_sidecar_watcher",
    "stop_ims_sidecar_watcher", "tool_status", "update_getty_keyword_run_item_keywords",
    "update_motionarray_run_item_keywords",
};
// The three arrays must not share a name: contract() fails the test for one it meets twice. Moving
// a command to another mode therefore means taking its name out of one array as well as adding it
// to the other. create_direct_transfer_jobs stays here although it is registered as blocking,
// because this is the contract's side and kKnownDifferences holds the exception.
constexpr std::string_view kAwaited[] = {
    "automation_cache_stats", "cancel_automation_preparation", "cancel_automation_runner", "cancel_destination_job",
    "cancel_direct_transfer_job", "cancel_gemini_run", "check_all_gemini_api_keys", "check_app_update",
    "check_connector_updates", "check_gemini_api_key", "classify_asset_categories", "classify_asset_people",
    "cleanup_automation_cache", "cleanup_automation_job_cache", "cleanup_gemini_proxy_cache", "cloud_startup",
    "create_automation_job", "create_direct_transfer_jobs", "delete_gemini_account",
    "delete_stock_account_permanently", "get_automation_runner_status", "get_local_ai_reasoning_options",
    "install_app_update", "install_connector_update", "list_ai_task_models", "list_automation_lanes",
    "list_gemini_models", "list_local_ai_models", "list_release_assets", "open_native_video",
    "regenerate_gemini_items", "reset_automation_connector_profile", "reset_gemini_account_profile",
    "reset_stock_account_profile", "resume_destination_queue", "retry_failed_gemini_run", "save_definition_settings",
    "save_release_details", "send_telemetry_event", "start_automation_connector_login", "start_automation_job",
    "start_destination_account_login", "start_destination_job", "start_destination_queue",
    "start_direct_transfer_queue", "start_gemini_account_login", "start_gemini_run", "start_getty_keyword_run",
    "start_motionarray_run", "update_all_connectors", "update_native_video",
};
// These are the commands that CommandFixture::call accepts in the other command tests, since it
// expects Mode::blocking. A command moved from here to another array, and registered to match, has
// to be run through call_entry there.
constexpr std::string_view kBlocking[] = {
    "activate_automation_connector", "add_assets_to_collection", "add_gemini_api_key", "add_recent_folder",
    "apply_batch_metadata", "apply_batch_metadata_set", "apply_common_metadata_patch", "apply_metadata_set_patch",
    "archive_stock_account", "attach_release", "check_extra_metadata", "check_host_transfer_draft",
    "cleanup_thumbnail_cache", "clear_automation_api_key", "clear_getty_candidate_cache",
    "clear_host_transfer_credentials", "commit_common_metadata_drafts", "commit_metadata_drafts",
    "commit_metadata_set_drafts", "convert_ims_props_to_quillet", "copy_assets", "count_catalog_keyword_matches",
    "create_collection", "create_destination_job", "create_gemini_account", "create_stock_account",
    "create_subfolder", "delete_all_imstocker_sidecars", "delete_assets", "delete_automation_connector",
    "delete_collection", "delete_gemini_api_key", "delete_host_transfer_profile",
    "delete_imstocker_sidecars_in_folder", "delete_prompt_variant", "delete_release", "delete_status_definition",
    "detach_release", "detect_csv_import_format", "detect_settings_import_format", "discard_all_metadata_drafts",
    "discard_metadata_drafts", "discard_metadata_set_drafts", "export_imstocker_sidecars", "export_metadata_csv",
    "export_metadata_csv_batch", "export_settings_bundle_to_file", "folders_with_subfolders", "get_ai_task_settings",
    "get_all_metadata_tags", "get_asset_rule_states", "get_asset_status", "get_asset_statuses",
    "get_automation_api_key_status", "get_automation_job", "get_automation_prompts", "get_catalog_metadata",
    "get_changed_metadata_set_names", "get_collection_assets", "get_common_metadata", "get_common_metadata_selection",
    "get_compound_member_state", "get_destination_job", "get_destination_queue_state", "get_direct_transfer_job",
    "get_effective_metadata_set", "get_effective_metadata_set_many", "get_effective_stock_policy",
    "get_gemini_automation_settings", "get_gemini_run", "get_getty_keyword_settings", "get_ims_props_info",
    "get_metadata", "get_metadata_analysis", "get_metadata_many", "get_metadata_search_states",
    "get_metadata_set_definitions", "get_metadata_set_selection", "get_metadata_shortening_prompts",
    "get_metadata_summary", "get_motionarray_limits", "get_motionarray_settings", "get_prompt_library",
    "get_quillet_sidecar", "get_release_details", "get_relocation_recovery_diagnostics", "get_rule_settings",
    "get_selection_info", "get_status_definitions", "get_status_summaries", "get_stock_account_usage",
    "get_stock_coverage", "get_stock_definitions", "get_upload_calendar", "getty_candidate_cache_stats",
    "import_file_metadata", "import_imstocker_settings_bundle", "import_native_settings_bundle",
    "import_release_file", "index_file", "index_folder", "index_folder_shallow", "index_subtree", "initialize_app",
    "inspect_automation_connector_package", "inspector_preview", "install_automation_connector",
    "list_automation_connectors", "list_automation_jobs", "list_collections", "list_destination_jobs",
    "list_direct_transfer_jobs", "list_folder_contents", "list_gemini_accounts", "list_gemini_api_keys",
    "list_host_transfer_folders", "list_host_transfer_profiles", "list_metadata_drafts", "list_stock_accounts",
    "list_subfolders", "load_app_update_preferences", "load_cached_assets", "load_catalog_assets", "load_settings",
    "open_asset", "open_link", "pause_destination_queue", "poll_ims_sidecars", "prefetch_people_ai_media",
    "preview_destination_jobs", "preview_library_prompt", "preview_metadata_csv",
    "preview_metadata_shortening_prompt", "preview_readiness_rule", "preview_relocate_assets",
    "preview_transfer_jobs", "probe_assets", "read_file_metadata", "read_metadata_to_drafts",
    "recover_missing_quillet_sidecars_from_ims_props", "relocate_asset", "relocate_assets", "remove_asset_status",
    "remove_assets_from_collection", "rename_assets", "rename_collection", "rename_folder", "reorder_gemini_accounts",
    "reorder_gemini_api_keys", "request_thumbnails", "resolve_relocation_recovery", "restore_quillet_sidecar",
    "restore_stock_account", "resume_gemini_account", "retry_destination_job", "reveal_asset", "reveal_folder",
    "reveal_host_transfer_password", "rollback_automation_connector", "save_ai_task_settings",
    "save_app_update_preferences", "save_automation_api_key", "save_automation_prompts", "save_common_metadata_draft",
    "save_common_metadata_drafts", "save_gemini_automation_settings", "save_getty_keyword_settings",
    "save_host_transfer_credentials", "save_metadata", "save_metadata_draft", "save_metadata_drafts",
    "save_metadata_set_draft", "save_metadata_set_drafts", "save_metadata_shortening_prompts",
    "save_motionarray_settings", "save_prompt_variant", "save_rule_settings", "save_settings",
    "save_status_definition", "set_active_prompt_variant", "set_asset_status", "set_default_stock_account",
    "set_gemini_api_key_enabled", "strip_other_metadata", "suggest_catalog_keywords", "sync_compound_members",
    "sync_quillet_sidecars", "thumbnail_cache_stats", "update_gemini_account", "update_stock_account",
    "upsert_host_transfer_profile", "validate_automation_job", "verify_people_ai_sources", "write_file_metadata",
    "write_file_metadata_many",
};

// Registered in another mode than the contract's, and known to be: the whole body
// runs on the blocking pool, where the contract's awaited form would run its catalog
// and file work anyway; only the worker start that follows would move.
const std::map<std::string_view, Mode> kKnownDifferences = {
    {"create_direct_transfer_jobs", Mode::blocking},
};

// Commands that only the test program registers, to exercise the dispatcher.
bool is_test_command(std::string_view name) { return name.starts_with("test_"); }

// Used for the failure text alone; the comparisons in the test work on the enum values.
std::string_view mode_name(Mode mode) {
  // There is no default label, so a compiler that checks switches over enums can point here when
  // Mode gains a value.
  switch (mode) {
    case Mode::sync: return "sync";
    case Mode::awaited: return "awaited";
    case Mode::blocking: return "blocking";
  }
  // An enum object can hold a value that none of the labels match, and running off the end of a
  // function that returns a value is undefined. The question mark keeps such a value printable in
  // the failure text.
  return "?";
}

// Joins the three arrays into one lookup by name. The keys are views of string literals, which
// live as long as the program, so the map can be returned and kept without copying any text. Being
// an ordered map, it also gives the closing printout its alphabetical order.
std::map<std::string_view, Mode> contract() {
  std::map<std::string_view, Mode> modes;
  // The arrays differ in length and so in type, which is why the parameter is auto. It has to be a
  // reference: passed by value, an array would decay to a pointer and the range-for would not
  // compile.
  auto add = [&](const auto& names, Mode mode) {
    // emplace leaves an existing entry alone and returns false in second, so a name listed twice
    // keeps the mode of the first array that had it. EXPECT rather than ASSERT lets the loop go on
    // and report further duplicates in the same run.
    for (std::string_view name : names) EXPECT_TRUE(modes.emplace(name, mode).second) << name << " listed twice";
  };
  // The order matters only for a name listed twice: one in both kSync and kBlocking is reported,
  // then checked as sync for the rest of the test.
  add(kSync, Mode::sync);
  add(kAwaited, Mode::awaited);
  add(kBlocking, Mode::blocking);
  return modes;
}

// Walks the registry once and sorts what is off into three lists, which are checked after the
// loop, so a single run shows every offending command instead of stopping at the first.
TEST(CommandModes, EveryRegisteredCommandRunsInItsMode) {
  const std::map<std::string_view, Mode> modes = contract();
  std::string wrong, unknown, stale;
  // The set holds views of the specs' own names, not copies, so those names must stay alive until
  // the last loop below has read it.
  std::set<std::string_view> registered;
  for (const shell::CommandSpec& spec : shell::registered_commands()) {
    // Skipped before anything is recorded, so test commands are neither counted nor reported as
    // unknown. The prefix is thereby reserved: a real command whose name began with test_ would
    // pass unchecked.
    if (is_test_command(spec.name)) continue;
    // Recorded before the checks, so a command in the wrong mode, or one the contract lacks, still
    // counts as registered in the printout.
    registered.insert(spec.name);
    const auto expected = modes.find(spec.name);
    // The continue is needed as well as the report: the code below reads expected->second, which
    // does not exist for the end iterator.
    if (expected == modes.end()) {
      unknown += "\n  " + spec.name;
      continue;
    }
    // A listed difference has three outcomes. For create_direct_transfer_jobs, awaited is the
    // contract's mode and makes the entry stale, blocking is the mode listed and is accepted, and
    // sync matches neither, so it falls through and is reported as "registered sync, should be
    // awaited".
    const auto known = kKnownDifferences.find(spec.name);
    if (known != kKnownDifferences.end()) {
      if (spec.mode == expected->second) stale += "\n  " + spec.name;
      if (spec.mode == known->second) continue;
    }
    if (spec.mode != expected->second)
      wrong += "\n  " + spec.name + ": registered " + std::string(mode_name(spec.mode)) + ", should be " +
               std::string(mode_name(expected->second));
  }
  // The list is streamed again as the message so that its line breaks show, with one command to a
  // line.
  EXPECT_EQ(wrong, "") << "commands registered in the wrong mode:" << wrong;
  EXPECT_EQ(unknown, "") << "commands registered that the front end does not know:" << unknown;
  EXPECT_EQ(stale, "") << "commands that now run in their mode; drop them from kKnownDifferences:" << stale;
  // The loop above looks up a difference only for names it found in the contract, so an entry
  // misspelt, or left behind after its command was dropped from the arrays, would go unnoticed
  // without this check.
  for (const auto& [name, mode] : kKnownDifferences) EXPECT_TRUE(modes.contains(name)) << name;

  // Not a fault: the subsystems that own these are not built yet.
  std::string missing;
  std::size_t count = 0;
  // This part prints and asserts nothing, so a contract command that is not registered does not
  // fail the test.
  for (const auto& [name, mode] : modes)
    if (!registered.contains(name)) {
      // Four names go on a line: the counter is tested before it is raised, so names 0, 4 and 8
      // start a new line and the others follow after a space.
      missing += std::string(count++ % 4 == 0 ? "\n  " : " ") + std::string(name);
    }
  // The first number can include commands outside the contract, so the two need not differ by the
  // length of the list. With three registered, one of them unknown, and five in the contract, it
  // prints 3 of 5 and then lists three names.
  std::cout << registered.size() << " of " << modes.size() << " commands registered; not yet:" << missing << "\n";
}

}  // namespace
}  // namespace quillet
