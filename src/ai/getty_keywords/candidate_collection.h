#pragma once
// The candidates of a Getty keyword run's files: first whatever the candidate
// cache still holds, then the rest from the keyword-source connector in batches of
// at most 100 files, one connector job after another, each once the runner is
// idle. A batch that fails fails its files, not the run; its folder stays for
// inspection. Only a cancel, an unwritable batch folder or a runner that stays
// busy end the collection with an error.

#include <map>
#include <string>
#include <vector>

#include "ai/getty_keywords/run_context.h"
#include "ai/getty_keywords/source_item.h"
#include "lib/result.h"

namespace quillet::ai::getty_keywords {

inline constexpr std::size_t kSourceBatchMax = 100;

using GettyCandidatesByToken = std::map<std::string, Candidates>;

// Sets each file's cache key and from-cache flag; the cached candidates by token.
GettyCandidatesByToken check_getty_candidate_cache(GettyRunContext& context, std::vector<GettySourceItem>& files);

// Adds the candidates of every file not from the cache and fails each file the
// source gave nothing usable for.
Status collect_getty_candidates(GettyRunContext& context, const std::vector<GettySourceItem>& files,
                                GettyCandidatesByToken& candidates);

// Until the runner has no active process: automationAlreadyRunning after the
// context's wait, automationPreparationCancelled when the run is cancelled.
Status wait_for_idle_runner(GettyRunContext& context);

// "source-" and the batch number (from 1) with at least three digits.
std::string getty_source_folder_name(std::size_t number);

}  // namespace quillet::ai::getty_keywords
