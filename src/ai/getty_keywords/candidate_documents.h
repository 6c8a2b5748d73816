#pragma once
// The two documents exchanged with a keyword-source connector: the job that lists
// a batch of files (written by the run) and the result that holds each file's
// candidate groups (written by the connector, checked here before any of it is used).

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ai/getty_keywords/source_item.h"
#include "lib/json/value.h"
#include "lib/result.h"

namespace quillet::ai::getty_keywords {

inline constexpr std::string_view kCandidatesJobSchema = "quillet-keyword-candidates-job";
inline constexpr std::string_view kCandidatesResultSchema = "quillet-keyword-candidates-result";
inline constexpr std::uint64_t kResultFileMaxBytes = 16u * 1024 * 1024;
inline constexpr std::string_view kNoCandidatesCollected = "the source could not collect candidates";

struct WordTerms {
  std::string word;
  std::vector<std::string> terms;

  bool operator==(const WordTerms&) const = default;
};

// Cleaned term texts; exact repeats within one list dropped.
struct CandidateGroups {
  std::vector<std::string> valid_terms;
  std::vector<std::string> textual;
  std::vector<std::string> visual;
  std::vector<WordTerms> per_word;

  bool operator==(const CandidateGroups&) const = default;
};

// Failed with `message`, or ok with `groups`.
struct CandidateItemOutcome {
  bool ok = false;
  std::string message;
  CandidateGroups groups;
};

// The job document, keys in their fixed order. A result or still path that is not
// UTF-8 cannot be named in the document and fails the batch.
Result<json::Value> write_candidates_job(std::string_view job_id, const std::filesystem::path& result_path,
                                         const std::vector<GettySourceItem>& items);

// The bytes of result.json: "result.json is missing: <system text>" when it cannot be
// examined, "result.json is too large" over 16 MiB (also when it grew past that
// after the size test), else the system's text of a failed read.
Result<std::string> read_candidates_result_file(const std::filesystem::path& path);

// Token -> outcome for every job token, or the first fault of the document.
Result<std::unordered_map<std::string, CandidateItemOutcome>> read_candidates_result(
    std::string_view bytes, std::string_view job_id, const std::vector<std::string>& tokens);

Result<CandidateGroups> parse_candidate_groups(const json::Value& groups);

// The message of a failed item from its `error` value (nullptr when absent).
std::string clean_failure_text(const json::Value* error);

Candidates candidates_from_groups(const CandidateGroups& groups);

// Candidates in their stored JSON form: keywords_1, keywords_2, right_column
// (each heading: heading, terms).
json::Value candidates_to_json(const Candidates& candidates);

}  // namespace quillet::ai::getty_keywords
