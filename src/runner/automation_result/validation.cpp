#include "runner/automation_result/validation.h"

#include <cerrno>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "runner/automation_result/result_stream.h"
#include "db/repository/automation_jobs/job_state.h"
#include "db/repository/automation_jobs/job_store.h"
#include "lib/errors.h"
#include "lib/fs_sync.h"
#include "lib/text.h"
#include "platform/unique_fd.h"
#include "profile/data_root.h"

namespace quillet::runner::automation_result {

namespace {

constexpr std::string_view kResultFileName = "result.ndjson";
constexpr std::string_view kStateValidated = "validated";
constexpr std::string_view kStateValidatedWithErrors = "validated_with_errors";
constexpr std::string_view kStateValidationFailed = "validation_failed";

bool is_prepared(const AutomationJobItem& item) { return item.proxy_path.has_value(); }

// The row's texts checked in order; the first failure is the item's error.
Result<AutomationMetadataResult> check_row(GeminiRow row) {
  std::string title = QTRY(require_clean_text(row.title, err::automationResultTitleInvalid));
  std::string description = QTRY(require_clean_text(row.description, err::automationResultDescriptionInvalid));
  std::vector<std::string> keywords = QTRY(clean_result_keywords(row.keywords));
  for (const std::string& keyword : keywords) {
    if (keyword_has_repeated_word(keyword)) {
      return fail_coded(err::automationResultKeywordsInvalid, fmt::format("repeated word in keyword: {}", keyword));
    }
  }
  return AutomationMetadataResult{std::move(row.filename), std::move(title), std::move(description),
                                  dedupe_result_keywords(std::move(keywords))};
}

ValidationError catalog_refusal(Error error) { return {ValidationFault::catalog, std::move(error.text)}; }
ValidationError own_error(Error error) { return {ValidationFault::job, std::move(error.text)}; }

// The job as stored: a load the catalog refuses is its fault, a job that is not
// there the program's own.
Result<AutomationJob, ValidationError> load_job(db::Catalog catalog, std::string_view job_id) {
  Result<std::optional<AutomationJob>> job = db::load_automation_job(catalog, job_id);
  if (!job) return catalog_refusal(job.take_error());
  if (!*job) return own_error(db::automation_job_not_found(job_id));
  return std::move(**job);
}

// The outcome's write found a row of it gone (an item, the job): the program's
// own error, not the catalog's refusal.
bool names_a_row_gone(std::string_view error) {
  return is_bare_error(error, err::automation_validation_item_missing) ||
         is_bare_error(error, err::automation_job_not_found);
}

}  // namespace

void push_unique_error(ErrorList& errors, std::string text) {
  if (!errors.seen.insert(text).second) return;
  errors.texts.push_back(std::move(text));
}

Result<std::string> require_clean_text(std::string_view text, ErrorCode code) {
  std::string trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty() || has_control_character(trimmed)) return fail_code_only(code);
  return trimmed;
}

Result<std::filesystem::path> automation_result_path(const ProfileLayout& profile, std::string_view job_id) {
  // The id becomes a folder name: only a UUID can name no other place.
  if (!is_uuid_text(job_id)) return fail_code_only(err::automationResultInvalid);
  return profile.automation_inputs_dir() / std::string(job_id) / std::string(kResultFileName);
}

Result<ResultValidation> validate_automation_result(const std::vector<AutomationJobItem>& items,
                                                    std::vector<GeminiRow> rows) {
  ResultValidation validation;
  std::unordered_map<std::string_view, std::size_t> outcome_of_token;
  bool has_unprepared = false;
  for (const AutomationJobItem& item : items) {
    if (!is_prepared(item)) {
      has_unprepared = true;
      continue;
    }
    outcome_of_token.emplace(item.identity_token, validation.outcomes.size());
    validation.outcomes.push_back({item.id, item.file_name, std::nullopt, std::nullopt});
  }
  if (validation.outcomes.empty()) return fail_code_only(err::automationResultInvalid);

  std::unordered_map<std::string, std::size_t> rows_of_token;
  for (const GeminiRow& row : rows) ++rows_of_token[row.filename];

  ErrorList errors;
  for (const AutomationJobItem& item : items) {
    if (!is_prepared(item) && item.error) push_unique_error(errors, *item.error);
  }
  for (GeminiRow& row : rows) {
    const auto found = outcome_of_token.find(row.filename);
    if (found == outcome_of_token.end()) {
      push_unique_error(errors, coded_error(err::automationResultUnknownToken, row.filename));
      continue;
    }
    ItemValidationOutcome& outcome = validation.outcomes[found->second];
    // No row of a token named twice is used: which of them is meant cannot be told.
    if (rows_of_token[row.filename] > 1) {
      outcome.error = coded_error(err::automationResultDuplicateToken, outcome.file_name);
      continue;
    }
    Result<AutomationMetadataResult> checked = check_row(std::move(row));
    if (checked.ok()) {
      outcome.result = std::move(*checked);
    } else {
      outcome.error = std::move(checked).error();
    }
  }

  std::size_t valid = 0;
  for (ItemValidationOutcome& outcome : validation.outcomes) {
    if (!outcome.result && !outcome.error) {
      outcome.error = coded_error(err::automationResultMissingToken, outcome.file_name);
    }
    if (outcome.error) push_unique_error(errors, *outcome.error);
    if (outcome.result) ++valid;
  }
  validation.errors = std::move(errors.texts);
  if (valid == 0) {
    validation.state = kStateValidationFailed;
  } else if (has_unprepared || !validation.errors.empty()) {
    validation.state = kStateValidatedWithErrors;
  } else {
    validation.state = kStateValidated;
  }
  return validation;
}

Result<std::vector<ItemValidationOutcome>> read_and_match_results(const std::vector<AutomationJobItem>& items,
                                                                  const std::filesystem::path& path) {
  std::vector<GeminiRow> rows = QTRY(read_result_stream(path));
  ResultValidation validation = QTRY(validate_automation_result(items, std::move(rows)));
  return std::move(validation.outcomes);
}

Result<AutomationJob> validate_job_results(db::Catalog catalog, const ProfileLayout& profile,
                                           std::string_view job_id) {
  Result<AutomationJob, ValidationError> validated = validate_job_results_with_fault(catalog, profile, job_id);
  if (!validated) return Error{validated.take_error().text};
  return std::move(*validated);
}

Result<AutomationJob, ValidationError> validate_job_results_with_fault(db::Catalog catalog,
                                                                       const ProfileLayout& profile,
                                                                       std::string_view job_id) {
  const AutomationJob job = QTRY(load_job(catalog, job_id));
  if (job.state != "awaiting_validation" && job.state != kStateValidatedWithErrors &&
      job.state != kStateValidationFailed) {
    return own_error(fail_code_only(err::automationJobNotRunnable));
  }
  Result<std::filesystem::path> path = automation_result_path(profile, job_id);
  if (!path) return own_error(path.take_error());

  std::vector<db::AutomationItemValidation> updates;
  std::string job_state;
  std::optional<std::string> job_error;
  Result<ResultValidation> matched = [&]() -> Result<ResultValidation> {
    std::vector<GeminiRow> rows = QTRY(read_result_stream(*path));
    return validate_automation_result(job.items, std::move(rows));
  }();
  if (!matched.ok()) {
    // An unreadable or malformed answer is the job's outcome, not the call's.
    const std::string error = matched.error();
    for (const AutomationJobItem& item : job.items) {
      if (is_prepared(item)) updates.push_back({item.id, std::string(kStateValidationFailed), std::nullopt, error});
    }
    job_state = kStateValidationFailed;
    job_error = error;
  } else {
    for (const ItemValidationOutcome& outcome : matched->outcomes) {
      if (outcome.result) {
        updates.push_back({outcome.item_id, std::string(kStateValidated),
                           serialize_automation_metadata_result(*outcome.result), std::nullopt});
      } else {
        updates.push_back({outcome.item_id, std::string(kStateValidationFailed), std::nullopt, outcome.error});
      }
    }
    job_state = std::move(matched->state);
    if (!matched->errors.empty()) job_error = fmt::format("{}", fmt::join(matched->errors, "\n"));
  }
  if (Status saved = db::save_automation_validation(catalog, job_id, job_state, job_error, updates); !saved) {
    Error error = saved.take_error();
    return names_a_row_gone(error.text) ? own_error(std::move(error)) : catalog_refusal(std::move(error));
  }
  return load_job(catalog, job_id);
}

Status claim_automation_results(db::Catalog catalog, const ProfileLayout& profile, std::string_view job_id,
                                bool& claimed) {
  claimed = false;
  const std::filesystem::path path = QTRY(automation_result_path(profile, job_id));
  const auto stream_error = [&path](int error) {
    return fail_coded(err::automationResultRead, folder_in_the_way_text(path, error, io_error_to_string(error)));
  };
  // The last run's connector may have left anything at the path: a FIFO must not
  // hold the job-start lock, a link must not cut the file it names, a folder must
  // not refuse every later start.
  const platform::UniqueFd stream(open_placed_file(path, kPlacedFileMode, FolderAtName::remove));
  if (!stream) return stream_error(errno);
  QTRY(db::claim_automation_job_run(catalog, job_id));
  claimed = true;
  if (const int error = empty_opened_placed_file(stream.get(), path, kPlacedFileMode); error != 0) return stream_error(error);
  return {};
}

}  // namespace quillet::runner::automation_result
