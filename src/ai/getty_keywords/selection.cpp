/*
 * Chooses one file's keywords over a single conversation and writes the outcome onto its run item.
 * The two entry tasks first need a permit or a lane, then meet in run_getty_selection, which
 * builds a Selection for the job. Its run() opens the conversation, work() computes the lists and
 * puts up to two stages through ask(), and the conversation is closed at the end. The second stage
 * depends on the first: the terms chosen there decide which suggestions remain and how many places
 * are free.
 */
#include "ai/getty_keywords/selection.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "ai/getty_keywords/run_store.h"
#include "ai/getty_keywords/selection_lists.h"
#include "ai/getty_keywords/selection_prompts.h"
#include "ai/keyword_sources/selection_helpers.h"
#include "ai/local_ai/settings.h"

namespace quillet::ai::getty_keywords {

namespace {

constexpr std::string_view kOneFilePerConversation = "Getty refinement expects exactly one file per conversation.";
constexpr std::string_view kNoLaneLeft = "No usable Gemini browser accounts remain in this run.";
constexpr std::string_view kNoCandidates = "The keyword source returned no candidates for this file.";
constexpr std::string_view kNoKeywords = "No suitable keywords were found for this file.";

// One question as ask() needs it. The answer is checked against `candidates`, so `body` has to be
// built from that same list in the same order. An empty `limit` sets no cap on the choice, as in
// the controlled-term stage. `prompt_head` is a view into the launch settings, which must outlive
// the stage.
struct Stage {
  std::string label;
  std::vector<std::string> candidates;
  std::optional<std::size_t> limit;
  std::string instruction;
  std::string_view prompt_head;
  std::string body;
};

std::string joined(const std::vector<std::string>& texts) { return fmt::format("{}", fmt::join(texts, "; ")); }

// Lives for one job and keeps references to the context, the job and the lane key, so all three
// must outlast it.
class Selection {
 public:
  Selection(GettyRunContext& context, const GettyRefineJob& job, const std::optional<std::string>& lane_key)
      : context_(context), job_(job), lane_key_(lane_key) {}

  void run(const GettyConversationOpener& open) {
    auto opened = open(context_, job_, lane_key_);
    // A conversation that cannot be opened fails the item even in a cancelled run.
    if (!opened.ok()) return fail(opened.error(), true);
    conversation_ = std::move(*opened);
    // work() reports its own failures and returns normally, so close() is reached after its early
    // returns too.
    work();
    conversation_->close();
  }

  // A failure of the file; one that comes of a cancelled run is left to the run's end.
  void fail(std::string_view message, bool also_when_cancelled = false) {
    if (!also_when_cancelled && context_.cancelled()) return;
    mark_getty_item_failed(context_.log, account(), job_.asset_id, job_.file_name, message);
  }

 private:
  void work() {
    const Candidates& candidates = job_.candidates;
    // Terms already valid follow the order of the file's earlier keywords; the ones new to it come
    // last.
    const std::vector<std::string> valid = order_by_reference(candidates.keywords_1, job_.before_keywords);
    const std::vector<Heading> open = open_headings(candidates.right_column, valid);

    std::vector<std::string> selected;
    // With nothing open the first question is skipped, which is no failure: `selected` stays empty
    // and the suggestions can still fill the list.
    if (open.empty()) {
      event("info", "selection_skipped",
            fmt::format("{}: no open per-word headings; controlled-term selection skipped.", job_.file_name));
    } else {
      Stage stage;
      stage.label = fmt::format("{}: controlled-term selection", job_.file_name);
      stage.candidates = distinct_heading_terms(open);
      stage.instruction = term_selection_instruction();
      stage.prompt_head = context_.launch.settings.selection_prompt;
      stage.body = build_term_selection_body(job_.title, job_.description, open, stage.candidates);
      auto chosen = ask(stage);
      // ask() also returns an error on cancellation; fail() then stays silent because the run is
      // cancelled.
      if (!chosen.ok()) return fail(fmt::format("Controlled terms: {}", chosen.error()));
      selected = std::move(*chosen);
    }

    // Valid terms go in before the selected ones, and added suggestions join last, so the later
    // cut to the maximum takes from the end of that order.
    const std::vector<std::string> kept = merge_keyword_lists({&valid, &selected});
    const std::vector<std::string> suggestions = suggestions_excluding(candidates.keywords_2, kept);
    // Everything that was on offer, kept as the base from which the removed keywords are worked
    // out below.
    const std::vector<std::string> all = merge_keyword_lists({&kept, &suggestions});
    if (all.empty()) return fail(kNoCandidates);
    mark_getty_item_finalizing(context_.services, context_.launch.run_id, job_.asset_id, valid, selected, suggestions,
                               all);
    const std::size_t free = free_places(kept.size());
    event("info", "candidates_merged",
          fmt::format("{}: {} valid terms kept, {} AI-selected terms; {} suggestions for {} free places.",
                      job_.file_name, valid.size(), selected.size(), suggestions.size(), free));

    std::vector<std::string> added;
    // Both cases leave `added` empty, and the kept terms alone become the result.
    if (free == 0 || suggestions.empty()) {
      event("info", "fill_skipped",
            fmt::format("{}: {}; suggestion stage skipped.", job_.file_name,
                        free == 0 ? "the keyword list is already full" : "no further suggestions"));
    } else {
      Stage stage;
      stage.label = fmt::format("{}: suggestions", job_.file_name);
      stage.candidates = suggestions;
      // The cap equals the free places and is also named in the instruction, so the prompt and the
      // check of the answer agree.
      stage.limit = free;
      stage.instruction = suggestion_selection_instruction(free);
      stage.prompt_head = context_.launch.settings.final_prompt;
      stage.body = build_suggestion_selection_body(job_.title, job_.description, suggestions);
      auto chosen = ask(stage);
      if (!chosen.ok()) return fail(fmt::format("Suggestions: {}", chosen.error()));
      added = std::move(*chosen);
    }

    std::vector<std::string> final_keywords = merge_keyword_lists({&kept, &added});
    // The cut is needed even with a capped second stage, since neither the valid nor the selected
    // terms were limited before.
    if (final_keywords.size() > kFinalKeywordsMax) final_keywords.resize(kFinalKeywordsMax);
    if (final_keywords.empty()) return fail(kNoKeywords);
    // Taken after the cut, so keywords that fell off the end count as removed too. With {a, b, c,
    // d, e} on offer and {a, b, c, e} final, removed is {d}.
    std::vector<std::string> removed = remove_listed_keywords(all, final_keywords);
    // Counted before the list is moved into the item, as the log line below still needs the
    // number.
    const std::size_t count = final_keywords.size();
    complete_getty_item(context_.services, context_.launch.run_id, job_.asset_id, std::move(final_keywords),
                        std::move(removed));
    event("info", "item_done",
          fmt::format("{}: {} keywords ({} valid, {} selected, {} added).", job_.file_name, count,
                      std::min(count, valid.size()), selected.size(), added.size()));
  }

  // The attempt loop of one stage: the chosen texts, or the stage's error.
  Result<std::vector<std::string>> ask(const Stage& stage) {
    const AiTransport transport = context_.launch.transport.transport;
    const std::uint64_t attempts = getty_stage_attempts(context_.launch.ai_settings, transport);
    const json::Value schema = keyword_sources::selection_answer_schema();
    std::vector<std::string> reasons;
    // The loop has no end condition of its own; the budget check comes first in the body. With 2
    // attempts, two rejections lead to a third pass that returns the last reason as the error.
    for (std::uint64_t attempt = 1;; ++attempt) {
      if (attempt > attempts) return fail_text(fmt::format("the answer failed validation: {}", joined(reasons)));
      if (context_.cancelled()) return getty_cancelled_error();
      event("info", "ai_request_started", fmt::format("{}: attempt {}/{} started.", stage.label, attempt, attempts));
      const std::string prompt = assemble_getty_prompt(stage.prompt_head, stage.body, reasons, stage.instruction);
      Result<std::string> answer = conversation_->drive(prompt, schema);
      if (!answer.ok()) {
        // An unusable answer from the local model spends one attempt and is asked again with the
        // error as the reason. Other errors, and errors on other transports, end the stage at
        // once.
        if (transport == AiTransport::local && local_ai::is_local_ai_answer_error(answer.error())) {
          reasons = {answer.error()};
          event("warning", "answer_rejected",
                fmt::format("{}: invalid local response (attempt {}/{}).", stage.label, attempt, attempts));
          continue;
        }
        // A request that broke off because of cancellation is not logged as an error, but its
        // error is still returned.
        if (!context_.cancelled())
          event("error", "ai_request_failed",
                fmt::format("{}: attempt {}/{} failed: {}", stage.label, attempt, attempts, answer.error()));
        return Error{answer.error()};
      }
      event("info", "ai_response_received",
            fmt::format("{}: response received; validating the chosen numbers.", stage.label));
      auto chosen = validate_getty_selection_answer(*answer, stage.candidates, stage.limit);
      if (chosen.ok()) {
        event("info", "ai_stage_completed", fmt::format("{}: response validated.", stage.label));
        return std::move(*chosen);
      }
      event("warning", "answer_rejected",
            fmt::format("{}: answer rejected (attempt {}/{}): {}", stage.label, attempt, attempts, chosen.error()));
      // An answer that named only numbers outside the list was still read: on the
      // last attempt it counts as choosing nothing, and the file goes on.
      if (attempt >= attempts && chosen.error().starts_with(kNotFromListRejection)) return std::vector<std::string>{};
      // Replaces the earlier reason instead of adding to it, so the next prompt carries the latest
      // rejection alone.
      reasons = {chosen.error()};
    }
  }

  static Error fail_text(std::string text) { return Error{std::move(text)}; }

  // The account behind the lane for the failure line; empty when the job runs without a lane or
  // the lane has no entry.
  std::optional<std::string> account() const {
    if (!lane_key_) return std::nullopt;
    auto found = context_.lane_accounts.find(*lane_key_);
    if (found == context_.lane_accounts.end()) return std::nullopt;
    return found->second;
  }

  void event(std::string_view level, std::string_view kind, std::string_view message) {
    record_getty_conversation_event(context_, lane_key_, level, kind, message);
  }

  GettyRunContext& context_;
  const GettyRefineJob& job_;
  const std::optional<std::string>& lane_key_;
  // Null until run() has opened it; ask() uses it unchecked, so work() must not be called before
  // that.
  std::unique_ptr<GettyConversationTarget> conversation_;
};

}  // namespace

std::uint64_t getty_stage_attempts(const GeminiAutomationSettings& settings, AiTransport transport) {
  return keyword_sources::keyword_run_attempt_budget(settings, transport);
}

void run_getty_selection(GettyRunContext& context, const std::vector<GettyRefineJob>& jobs,
                         const std::optional<std::string>& lane_key, const GettyConversationOpener& open) {
  // Marked before the count check, so the items of a refused conversation also pass through this
  // state before they fail.
  for (const GettyRefineJob& job : jobs)
    mark_getty_item_selecting(context.services, context.launch.run_id, job.asset_id);
  // An empty job list ends here as well, with nothing to mark or fail.
  if (jobs.size() != 1) {
    for (const GettyRefineJob& job : jobs) Selection(context, job, lane_key).fail(kOneFilePerConversation, true);
    return;
  }
  Selection(context, jobs.front(), lane_key).run(open);
}

void refine_getty_file(GettyRunContext& context, const GettyRefineJob& job, SemaphorePermit permit,
                       const GettyConversationOpener& open) {
  // The permit is taken by value, so it stays held for the whole selection and is released when
  // this function returns.
  if (!permit.held() || context.cancelled()) return;
  run_getty_selection(context, {job}, std::nullopt, open);
}

void refine_getty_lane_conversation(GettyRunContext& context, const std::vector<GettyRefineJob>& jobs,
                                    const gemini_runs::LanePool& lanes, const GettyConversationOpener& open) {
  if (context.cancelled()) return;
  std::optional<gemini_runs::LaneHandle> lane = lanes ? gemini_runs::acquire_lane(lanes, context.launch.cancel)
                                                      : std::nullopt;
  // The wait takes the cancel token, so having no lane can also mean a cancelled run. The flag is
  // read again to leave those items to the run's end.
  if (!lane) {
    if (context.cancelled()) return;
    for (const GettyRefineJob& job : jobs)
      mark_getty_item_failed(context.log, std::nullopt, job.asset_id, job.file_name, kNoLaneLeft);
    return;
  }
  // `lane` is a local, so the lane stays taken until the selection has returned.
  run_getty_selection(context, jobs, lane->lane().session_key, open);
}

}  // namespace quillet::ai::getty_keywords
