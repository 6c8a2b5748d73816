#include "ai/motion_array/selection.h"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "ai/keyword_sources/selection_helpers.h"
#include "ai/local_ai/settings.h"
#include "ai/motion_array/answer_checks.h"
#include "ai/motion_array/request_builders.h"
#include "lib/pool_wait.h"
#include "lib/text.h"
#include "media/proxy_store/ai_media_proxy.h"
#include "services/services.h"

namespace quillet::ai::motion_array {

namespace {

using Outcome = TitleShortening::Outcome;

constexpr std::string_view kNoBrowserLanes = "No usable Gemini browser accounts remain in this run.";

// A local server that answered with something unreadable may do better when asked
// again; any other request error ends the file.
bool retryable_request_error(const MotionArrayRunContext& context, std::string_view error) {
  return context.run.transport == AiTransport::local && local_ai::is_local_ai_answer_error(error);
}

// The working state of one file, private to the task that handles it.
class Selection {
 public:
  Selection(const MotionArrayRunContext& context, const MotionArrayPreparedItem& prepared,
            const MotionArrayLaneContext& lane)
      : context_(context),
        prepared_(prepared),
        item_(prepared.work.item),
        lane_(lane),
        budget_(keyword_sources::keyword_run_attempt_budget(context.run.settings, context.run.transport)) {}

  void choose_keywords_and_title() {
    const std::uint64_t target = motionarray_target_count(item_.candidate_keywords, context_.run.keyword_limit);
    const MotionArrayPrompt prompt = build_motionarray_selection_prompt(item_, context_.run.keyword_prompt,
                                                                        context_.run.keyword_limit,
                                                                        context_.run.title_limit);
    std::string rejection;
    while (attempts_ < budget_) {
      ++attempts_;
      set_motionarray_item_step(lane_, item_, "running",
                                fmt::format("Keyword selection: attempt {}/{} started.", attempts_, budget_));
      const std::string text =
          rejection.empty()
              ? prompt.text
              : fmt::format("{}\n\nThe previous answer was rejected: {}. Return a complete corrected JSON response.",
                            prompt.text, rejection);
      Result<std::string> answer =
          context_.send(context_, prepared_, lane_, {"keywords", selection_system_instruction(), text, prompt.schema});
      if (!answer.ok()) {
        if (!retryable_request_error(context_, answer.error())) {
          if (!context_.cancelled()) fail(answer.error());
          return;
        }
        rejection = answer.error();
        reject(rejection);
        continue;
      }
      set_motionarray_item_step(lane_, item_, "validating", "Response received; validating keywords and title.");
      Result<json::Object> object = parse_model_json_object(*answer);
      if (!object.ok()) {
        rejection = object.error();
        reject(rejection);
        continue;
      }
      const json::Value accepted(std::move(*object));
      std::vector<std::string> keywords = match_answer_keywords(accepted.find("keywords"), item_.candidate_keywords,
                                                                target);
      if (keywords.size() != target) {
        rejection = fmt::format("The model returned {} exact keywords instead of {}.", keywords.size(), target);
        reject(rejection);
        continue;
      }
      settle_title(accepted, std::move(keywords));
      return;
    }
    fail(rejection);
  }

  void shorten_title_only() {
    std::string rejection;
    while (attempts_ < budget_) {
      if (context_.cancelled()) return;
      ++attempts_;
      TitleShortening result = shorten_motionarray_title(context_, prepared_, lane_, rejection);
      switch (result.outcome) {
        case Outcome::shortened:
          complete_motionarray_item_title(context_.services, context_.run.run_id, item_.asset_id,
                                          std::move(result.text), item_);
          return;
        case Outcome::rejected:
          rejection = std::move(result.text);
          break;
        case Outcome::failed:
          // A title-only request that failed is the file's end even when the run
          // was cancelled meanwhile.
          fail(result.text);
          return;
      }
    }
    fail(rejection);
  }

 private:
  // The accepted answer's keywords stand; its title still has to fit, with title
  // retries paid from what is left of the budget.
  void settle_title(const json::Value& accepted, std::vector<std::string> keywords) {
    const json::Value* answer_title = accepted.find("title");
    Result<std::string> title = resolve_motionarray_title(answer_title, item_.title, context_.run.title_limit);
    // Every retry shows the model the selection's own title, not the last retry's.
    const std::string rejected_title = answer_title && answer_title->is_string() ? answer_title->as_string() : "";
    while (!title.ok()) {
      if (attempts_ >= budget_) {
        fail(title.error());
        return;
      }
      ++attempts_;
      mark_motionarray_item_title_retry(context_.services, context_.run.run_id, item_.asset_id);
      record_motionarray_lane_event(
          lane_, "warning", "title_retry",
          fmt::format("{}: shortening title, attempt {}/{}.", item_.file_name, attempts_, budget_));
      TitleShortening retry = shorten_motionarray_title(context_, prepared_, lane_, rejected_title);
      if (retry.outcome == Outcome::failed) {
        if (!context_.cancelled()) fail(retry.text);
        return;
      }
      if (context_.cancelled()) return;
      if (retry.outcome == Outcome::shortened)
        title = std::move(retry.text);
      else
        title = Error{std::move(retry.text)};
    }
    finish(std::move(*title), std::move(keywords));
  }

  void finish(std::string title, std::vector<std::string> keywords) {
    std::vector<std::string> removed = removed_candidate_keywords(item_.candidate_keywords, keywords);
    const bool shortened = title != item_.title;
    std::string note = fmt::format("Kept {} of {} keywords.", keywords.size(), item_.candidate_keywords.size());
    if (shortened) note += fmt::format(" Title shortened to {} characters.", utf8_scalar_count(title));
    const std::string line = fmt::format("{}: {}", item_.file_name, note);
    complete_motionarray_item(context_.services, context_.run.run_id, item_.asset_id, std::move(title),
                              std::move(keywords), std::move(removed), shortened, std::move(note));
    record_motionarray_lane_event(lane_, "info", "item_done", line);
  }

  void reject(std::string_view reason) {
    record_motionarray_lane_event(lane_, "warning", "answer_rejected",
                                  fmt::format("{}: attempt {}/{}: {}", item_.file_name, attempts_, budget_, reason));
  }

  void fail(std::string_view message) {
    mark_motionarray_item_failed(lane_, item_.asset_id, item_.file_name, message);
  }

  const MotionArrayRunContext& context_;
  const MotionArrayPreparedItem& prepared_;
  const MotionArrayItemContext& item_;
  const MotionArrayLaneContext& lane_;
  const std::uint64_t budget_;
  std::uint64_t attempts_ = 0;
};

}  // namespace

std::optional<MotionArrayPreparedItem> prepare_motionarray_proxy(const MotionArrayRunContext& context,
                                                                 MotionArrayWorkItem work) {
  if (context.cancelled()) return std::nullopt;
  const MotionArrayLaneContext lane = context.plain_lane();
  if (!context.media_used()) {
    set_motionarray_item_step(lane, work.item, "ai_queued", "Text-only request ready; media proxy skipped.");
    return MotionArrayPreparedItem{std::move(work), std::nullopt, nullptr};
  }
  set_motionarray_item_step(lane, work.item, "proxy_preparing", "Preparing AI media proxy.");
  Services& services = context.services;
  const models::Asset& asset = work.asset;
  const std::stop_token cancel = context.run.cancel;
  Result<media::proxy_store::ProxyOutcome> proxy = run_and_wait<media::proxy_store::ProxyOutcome>(
      services.blocking_pool(),
      [&services, &asset, cancel]() -> Result<media::proxy_store::ProxyOutcome> {
        // An abnormal end of the job fails the file with its own description.
        try {
          return media::proxy_store::create_ai_media_proxy(services, asset, cancel);
        } catch (const std::exception& e) {
          return fail(e.what());
        } catch (...) {
          return fail("the media proxy job ended abnormally");
        }
      },
      "motionarray-proxy");
  if (context.cancelled()) return std::nullopt;
  if (!proxy.ok()) {
    mark_motionarray_item_failed(lane, work.item.asset_id, work.item.file_name, proxy.error());
    return std::nullopt;
  }
  auto hold = std::make_shared<media::proxy_store::AiMediaProxyHold>(services, proxy->proxy.proxy_path);
  set_motionarray_item_step(lane, work.item, "ai_queued",
                            proxy->reused ? "AI media proxy ready (cache)." : "AI media proxy created.");
  return MotionArrayPreparedItem{std::move(work), std::move(proxy->proxy.proxy_path), std::move(hold)};
}

bool motionarray_title_only(const MotionArrayRunContext& context, const MotionArrayItemContext& item) {
  return context.run.shortening && item.candidate_keywords.size() <= context.run.keyword_limit &&
         utf8_scalar_count(item.title) > context.run.title_limit;
}

void select_motionarray_metadata(const MotionArrayRunContext& context, const MotionArrayPreparedItem& prepared,
                                 const MotionArrayLaneContext& lane) {
  const MotionArrayItemContext& item = prepared.work.item;
  mark_motionarray_item_running(context.services, context.run.run_id, item.asset_id);
  Selection selection(context, prepared, lane);
  if (motionarray_title_only(context, item))
    selection.shorten_title_only();
  else
    selection.choose_keywords_and_title();
}

void select_motionarray_metadata_on_lane(const MotionArrayRunContext& context, const MotionArrayPreparedItem& prepared,
                                         const gemini_runs::LanePool& lanes) {
  std::optional<gemini_runs::LaneHandle> held = gemini_runs::acquire_lane(lanes, context.run.cancel);
  if (!held) {
    if (!context.cancelled())
      mark_motionarray_item_failed(context.plain_lane(), prepared.work.item.asset_id, prepared.work.item.file_name,
                                   kNoBrowserLanes);
    return;
  }
  const gemini_runs::BrowserLane& lane = held->lane();
  const MotionArrayLaneContext on_lane{
      context.services, context.run.run_id, lane.account_id, {{lane.account_id, lane.account_label}}, lane.session_key};
  select_motionarray_metadata(context, prepared, on_lane);
}

TitleShortening shorten_motionarray_title(const MotionArrayRunContext& context, const MotionArrayPreparedItem& prepared,
                                          const MotionArrayLaneContext& lane, std::string_view rejected_title) {
  const MotionArrayItemContext& item = prepared.work.item;
  const MotionArrayPrompt prompt =
      build_title_shortening_prompt(item, context.run.title_prompt, context.run.title_limit, rejected_title);
  Result<std::string> answer =
      context.send(context, prepared, lane, {"title", title_system_instruction(), prompt.text, prompt.schema});
  if (!answer.ok()) {
    const Outcome outcome = retryable_request_error(context, answer.error()) ? Outcome::rejected : Outcome::failed;
    return {outcome, answer.error()};
  }
  set_motionarray_item_step(lane, item, "validating", "Response received; validating shortened title.");
  Result<json::Object> object = parse_model_json_object(*answer);
  if (!object.ok()) return {Outcome::rejected, object.error()};
  const json::Value parsed(std::move(*object));
  Result<std::string> title = check_shortened_title(parsed.find("title"), context.run.title_limit);
  if (!title.ok()) return {Outcome::rejected, title.error()};
  return {Outcome::shortened, std::move(*title)};
}

}  // namespace quillet::ai::motion_array
