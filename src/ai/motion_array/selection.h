#pragma once
// The AI's part in one file of a Motion Array (or shortening) run: its media proxy
// made or skipped, then its final keywords and title chosen. The selection asks for
// exactly N of the file's own keywords and a title within the limit, asks again
// with the reason when an answer does not hold, and gives a title that is still too
// long its own shortening requests out of the same attempt budget. In shortening
// mode a file whose keywords already fit only has its title shortened. Every
// outcome, and every failure, ends up in the file's run item; nothing is returned.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/gemini_runs/batch_support.h"
#include "ai/motion_array/run_service.h"
#include "ai/motion_array/run_store.h"
#include "lib/json/value.h"
#include "lib/result.h"
#include "models/catalog/asset.h"

namespace quillet {
class Services;
}
namespace quillet::media::proxy_store {
class AiMediaProxyHold;
}

namespace quillet::ai::motion_array {

// One file that needs the AI: its asset and what its source metadata set says.
struct MotionArrayWorkItem {
  models::Asset asset;
  MotionArrayItemContext item;
};

// A work item with the media its requests carry; no proxy path means text-only.
// The hold keeps the proxy from every cache prune until the file's selection is
// over, wherever the item travels meanwhile.
struct MotionArrayPreparedItem {
  MotionArrayWorkItem work;
  std::optional<std::string> proxy_path;
  std::shared_ptr<media::proxy_store::AiMediaProxyHold> proxy_hold = nullptr;
};

// One AI request of a file, as the selection hands it to the transport.
struct MotionArrayRequest {
  std::string_view kind;  // "keywords" or "title"
  std::string_view system_instruction;
  std::string_view prompt;
  const json::Value& schema;
};

struct MotionArrayRunContext;
// Sends one request over the run's transport and gives the answer text, or the
// error text (a local server's unreadable answer is one `is_local_ai_answer_error`
// recognises).
using MotionArrayRequestSender =
    std::function<Result<std::string>(const MotionArrayRunContext&, const MotionArrayPreparedItem&,
                                      const MotionArrayLaneContext&, const MotionArrayRequest&)>;

// What every task of a run reads; shared and never changed once the run started,
// but for the request counter, which copies of the context share.
struct MotionArrayRunContext {
  Services& services;
  MotionArrayRunStart run;
  MotionArrayRequestSender send;
  // Numbers the run's requests over every transport; a Gemini Web request names its
  // folder after its number, so lanes never share one.
  std::shared_ptr<std::atomic<std::uint64_t>> request_counter = std::make_shared<std::atomic<std::uint64_t>>(0);

  bool cancelled() const { return run.cancel.stop_requested(); }
  // The next request's number, the first being 1.
  std::uint64_t next_request_number() const { return request_counter->fetch_add(1) + 1; }
  // Motion Array mode always shows the AI the media; shortening mode only when the
  // user asked for the preview to be attached.
  bool media_used() const { return !run.shortening || run.shortening->attach_preview; }
  // The lane of requests that run on no browser session.
  MotionArrayLaneContext plain_lane() const { return MotionArrayLaneContext{services, run.run_id, std::nullopt, {}}; }
};

// The file with its proxy (from the proxy cache or made now on the blocking pool),
// or without one when its requests are text-only. Nothing when the run is cancelled
// (the item is left for the run's end) or the proxy could not be made (the item has
// failed with the reason).
std::optional<MotionArrayPreparedItem> prepare_motionarray_proxy(const MotionArrayRunContext& context,
                                                                 MotionArrayWorkItem work);

// True when only the title needs the AI: shortening mode, the keywords as stored
// within the keyword limit, the title over the title limit.
bool motionarray_title_only(const MotionArrayRunContext& context, const MotionArrayItemContext& item);

// Decides the file's final keywords and title and stores them (or the failure) in
// its run item; the lane's account speaks in the file's log lines.
void select_motionarray_metadata(const MotionArrayRunContext& context, const MotionArrayPreparedItem& prepared,
                                 const MotionArrayLaneContext& lane);

// The Gemini Web form: the file holds one browser lane of the pool for its whole
// selection, title retries included, and gives it back whatever the outcome.
void select_motionarray_metadata_on_lane(const MotionArrayRunContext& context, const MotionArrayPreparedItem& prepared,
                                         const gemini_runs::LanePool& lanes);

struct TitleShortening {
  enum class Outcome { shortened, rejected, failed };
  Outcome outcome = Outcome::failed;
  std::string text;  // the title, or why it was rejected or failed
};
// One title-shortening request with the previously rejected title as context; a
// rejection may be asked again, a failure ends the file.
TitleShortening shorten_motionarray_title(const MotionArrayRunContext& context, const MotionArrayPreparedItem& prepared,
                                          const MotionArrayLaneContext& lane, std::string_view rejected_title);

}  // namespace quillet::ai::motion_array
