#pragma once
// The review of a done file's keywords once its keyword run has ended: the user
// splits the file's candidates into the kept and the removed list, each candidate
// in exactly one, both taken in the candidates' own spelling. The Getty and the
// Motion Array runs review alike; their rules say when a run may be reviewed, how
// many keywords may be kept, which spellings are the candidates and what the item
// notes afterwards.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ai/keyword_sources/selection_helpers.h"
#include "ai/run_slots/record_slot.h"
#include "lib/error_codes.h"
#include "lib/errors.h"
#include "lib/result.h"

namespace quillet::ai::keyword_sources {

template <class Run, class Item = typename decltype(Run::items)::value_type>
struct KeywordReviewRules {
  explicit KeywordReviewRules(ErrorCode not_reviewable) : not_reviewable(not_reviewable) {}

  // Answered when the run is not the current one, is still at work, or the slot's
  // lock broke.
  ErrorCode not_reviewable;
  std::function<bool(const Run&)> at_work;
  std::function<std::size_t(const Run&)> max_kept;
  std::function<KnownKeywords(const Item&)> candidates;
  // After the lists changed; none: the item keeps its note.
  std::function<void(Item&)> reviewed;
};

// The run as it stands after the review; "quillet:automationResultKeywordsInvalid"
// for an item that is not done, too many kept, or lists that do not split the
// candidates.
template <class Run, class Item>
Result<Run> review_run_item_keywords(run_slots::RecordSlot<Run>& slot, std::string_view run_id,
                                     std::string_view asset_id, const std::vector<std::string>& final_keywords,
                                     const std::vector<std::string>& removed_keywords,
                                     const KeywordReviewRules<Run, Item>& rules) {
  const Error invalid = fail_code_only(err::automationResultKeywordsInvalid);
  auto guard = slot.lock();
  if (!guard) return fail_code_only(rules.not_reviewable);
  std::optional<Run>& run = slot.record(*guard);
  if (!run || run->id != run_id || rules.at_work(*run)) return fail_code_only(rules.not_reviewable);
  const auto item = std::find_if(run->items.begin(), run->items.end(),
                                 [&](const Item& i) { return i.asset_id == asset_id && i.state == "done"; });
  if (item == run->items.end() || final_keywords.size() > rules.max_kept(*run)) return invalid;

  const KnownKeywords candidates = rules.candidates(*item);
  std::unordered_set<std::string> seen;
  auto kept = canonicalize_keywords(final_keywords, candidates, seen);
  if (!kept) return invalid;
  auto removed = canonicalize_keywords(removed_keywords, candidates, seen);
  if (!removed || seen.size() != candidates.size()) return invalid;

  item->final_keywords = std::move(*kept);
  item->removed_keywords = std::move(*removed);
  if (rules.reviewed) rules.reviewed(*item);
  run->updated_at_utc = slot.now_text();
  return *run;
}

}  // namespace quillet::ai::keyword_sources
