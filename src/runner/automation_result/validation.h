#pragma once
// Turning a metadata job's answer into stored results: every row is matched to a
// prepared item by the identity token the model echoes in `filename`, its texts are
// checked, and each prepared item gets a result or an error, the job a validation
// state and the distinct errors met, all in one transaction.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/result.h"
#include "models/automation/jobs.h"
#include "models/automation/result_rows.h"

namespace quillet {
class ProfileLayout;
}

namespace quillet::runner::automation_result {

// One per prepared item (an item with a proxy path); at most one of result and
// error is set.
struct ItemValidationOutcome {
  std::string item_id;
  std::string file_name;
  std::optional<AutomationMetadataResult> result;
  std::optional<std::string> error;
};

struct ResultValidation {
  std::string state;  // "validated", "validated_with_errors" or "validation_failed"
  std::vector<std::string> errors;  // distinct, in the order first met
  std::vector<ItemValidationOutcome> outcomes;
};

// The errors met so far, each once, in first-seen order.
struct ErrorList {
  std::vector<std::string> texts;
  std::unordered_set<std::string> seen;
};
void push_unique_error(ErrorList& errors, std::string text);

// The text trimmed (Unicode white space); empty, or holding a C0/C1 control
// character, it is "quillet:<code>" without detail.
Result<std::string> require_clean_text(std::string_view text, ErrorCode code);

// `{inputs folder}/{jobId}/result.ndjson`; a job id that is no UUID is
// "quillet:automationResultInvalid" before any path is built.
Result<std::filesystem::path> automation_result_path(const ProfileLayout& profile, std::string_view job_id);

// Matches the rows against the job's prepared items. Row-level problems never stop
// the matching: unknown tokens become job errors; duplicate, missing and invalid
// rows item errors. Fails only when no item is prepared.
Result<ResultValidation> validate_automation_result(const std::vector<AutomationJobItem>& items,
                                                    std::vector<GeminiRow> rows);

// read_result_stream, then validate_automation_result with the given items; only
// the outcomes are kept (the browser batch retries the items without a result).
Result<std::vector<ItemValidationOutcome>> read_and_match_results(const std::vector<AutomationJobItem>& items,
                                                                  const std::filesystem::path& path);

// Whose fault it is that a job's answers could not be validated.
enum class ValidationFault {
  // The catalog refused a read or the outcome's write (a full disk, a write it
  // refuses): no verdict on the answers, and the same validation may be tried
  // again.
  catalog,
  // The program's own: the job missing or in a state that is not validated, its
  // id no UUID, an item or the job gone while the outcome was written.
  job,
};

struct ValidationError {
  ValidationFault fault = ValidationFault::job;
  std::string text;
};

// Validates the job's result stream and stores the outcome; returns the job as
// reloaded. Only a job in "awaiting_validation", "validated_with_errors" or
// "validation_failed" is accepted. A stream that cannot be read or is malformed is
// no failure of this call: it becomes the job's "validation_failed" state and every
// prepared item's error.
Result<AutomationJob> validate_job_results(db::Catalog catalog, const ProfileLayout& profile,
                                           std::string_view job_id);
// The same, with whose fault a failure is.
Result<AutomationJob, ValidationError> validate_job_results_with_fault(db::Catalog catalog,
                                                                       const ProfileLayout& profile,
                                                                       std::string_view job_id);

// A new run's claim of the job's results. The job's result stream is opened first
// (the job folder must exist; whatever a connector left in its way goes, nothing
// of a regular file there is cut), then its prepared items that hold an outcome go
// back to "ready" and the job reads "starting" (db::claim_automation_job_run, one
// transaction), and only once that has committed is the stream emptied. Refused
// before the commit, the claim leaves the job as it was: state, error, items,
// results and the answers in the stream; `claimed` stays false. A stream that
// cannot be emptied after it sets `claimed` and fails with the cause, which the
// start then fails with, so that no validation reads the old answers.
Status claim_automation_results(db::Catalog catalog, const ProfileLayout& profile, std::string_view job_id,
                                bool& claimed);

}  // namespace quillet::runner::automation_result
