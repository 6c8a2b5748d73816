#pragma once
// The catalog writes of runs that the catalog refused (a full disk): a job's end,
// its states while it runs, its items' states and results. Each is kept and
// written again on a short timer until it lands, so that no job is left showing a
// run that has ended, and no answer already paid for is lost, for as long as the
// program runs. What is still kept when the program leaves is left for the next
// start's repair, as after a kill.
//
// One rule for every kind of run: a refused write of a run that has begun (a state
// of the job while it runs, an item's state or result) is kept here and the run
// goes on, so that a moment's failure costs nothing; only the writes that claim a
// run, whose refusal is the answer of the command that asked for it, go around. A
// claim kept here is a `claim`, not an end: a direct transfer's "running" mark
// refused leaves its job queued, and the write over the queued row that says so is
// kept in its place.
//
// A job's end lands only with no item of it left in a state of the run's work: the
// items' kept writes land first, then the end's own write, which ends every item
// still at work with the run's cause before the job. An item whose own write is
// still refused when the end comes is not given up at once: the end waits for it,
// without a bound while the item's failure cannot be written either (the catalog
// refuses everything: a full disk), and for `kItemWaitBound` while only the item's
// own write is refused; past that the item fails with the cause that keeps its
// write out and the end lands. The bound is long enough for any refusal that passes
// to land, and short enough that one that never passes does not hold the job
// showing its run (which cancel, retry and regeneration refuse, and which holds
// the direct-transfer queue) for the whole session. Nothing here reads the error
// itself: a trigger's refusal reads as a constraint's.
//
// Each kind's end is built by one function of its lifecycle, which every end site
// calls: `store_automation_job_end` (runner/automation_runner/job_ends.h) for an
// automation job's (its preparation, a metadata connector run, a Gemini run),
// `end_direct_transfer_job` (transfer/direct_transfer) for a direct transfer's, and
// `end_destination_job` (delivery/delivery_jobs/job_ends.h) for a destination job's. That function builds the end's write
// and its retry, which lands only over a row that still shows the run; it ends the
// job's items still at work, tells the end kept at once on the run's channel and,
// once a kept end has landed or been dropped, tells that too with the state the
// row then reads (`end_saved_payload`), after what follows the end (a metadata
// job's validation). Where each kind's items at work are ended:
// - automation jobs: by the end's own write, in its transaction (they fail with the
//   end's error, or are cancelled with it); a metadata connector run leaves its
//   items ready, and the validation that follows its end gives them their answers;
// - direct transfers: by the end's own write, which turns an item left
//   transferring into "failed_uncertain" (its data may have reached the host);
//   items still queued keep that state: they never began;
// - destination jobs: by the application of the run's result, which marks each
//   item as the result says; the end's own write does not touch them, since only
//   the result knows what was delivered.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/json/value.h"
#include "lib/result.h"

namespace quillet {

// Whose rows a write is: a job's id is unique within its kind.
enum class RunKind { delivery, automation_job, gemini_run, direct_transfer };

// One per service context, with one thread that waits until a write is kept. A
// stopped keeper still writes, without retries.
class RunKeeper {
 public:
  // Writes rows of a run: false when the row has moved on and there is nothing
  // left to write.
  using Write = std::function<Result<bool>()>;
  // Writes the item as failed, with the cause that keeps its own write out.
  using FailItem = std::function<Status(const std::string& cause)>;

  struct End {
    Write write;
    // The write once it has been kept: only over a row that still shows the run.
    // None: `write` again.
    Write retry;
    // After a kept end has landed on its row (false results land nothing), outside
    // the keeper's lock: what follows the end (the runner's status, a validation).
    std::function<void()> landed;
    // After a kept end's retry found its row moved on, outside the keeper's lock.
    std::function<void()> dropped = nullptr;
  };

  // How long an end waits for an item whose own write alone is refused.
  static constexpr std::chrono::milliseconds kItemWaitBound{60'000};

  explicit RunKeeper(std::chrono::milliseconds item_wait_bound = kItemWaitBound);
  ~RunKeeper();
  RunKeeper(const RunKeeper&) = delete;
  RunKeeper& operator=(const RunKeeper&) = delete;

  // An item's state or result, written after what is kept of the item, in order;
  // kept when refused. `lands_as`: the item's state once the write has landed.
  void item(RunKind kind, std::string_view job_id, std::string_view item_id, Write write, FailItem fail,
            std::string lands_as = {});
  // The job's items whose writes are kept, each with the state its last kept write
  // leaves it in (empty when not told): what the job's rows are to read once every
  // kept write lands.
  std::map<std::string, std::string, std::less<>> kept_item_states(RunKind kind, std::string_view job_id);
  // A state of the job while it runs, in place of one kept before; dropped while
  // the job's end is kept, over which it must never land.
  void state(RunKind kind, std::string_view job_id, Write write);
  // The job's end, in place of everything kept of the job but its items, whose
  // writes land first (an item that still cannot be written holds the end as the
  // header says, then fails with the cause). Kept when refused, and the refusal
  // returned; else the write's own answer.
  Result<bool> end(RunKind kind, std::string_view job_id, End end);
  // A write that claims the job back for its queue (its run never began), in place
  // of what is kept of the job: kept like an end when refused (`retry` unused), and
  // the refusal returned; else the write's own answer.
  Result<bool> claim(RunKind kind, std::string_view job_id, End claim);
  // Writes what is kept now (the timer does it too).
  void settle();
  // Whether the end or the claim of a job of this kind is kept.
  bool holds_end_or_claim(RunKind kind);

  void request_stop();
  void stop();

  // A cache row that a run's work stands on without being its outcome (an AI
  // proxy's row: the proxy is used whether or not it is stored). Written now;
  // refused, it is kept and written again on the timer for as long as the hold
  // returned lives (none when it landed at once). No end waits for such a row: a
  // job's end lands whether or not the rows its run made have, so that a row that
  // never lands holds nothing up. Once the last copy of the hold goes (the run lets
  // go of what the row names), a row still kept is written once more and, refused
  // again, given up: `given_up` runs then, in the thread that let go and outside
  // the keeper's locks, so that nothing is left that only the lost row would name.
  std::shared_ptr<const void> cache_row(Write write, std::function<void()> given_up);

 private:
  struct KeptItem {
    std::vector<Write> writes;
    FailItem fail;
    std::string lands_as;  // of the last write
  };
  struct KeptJob {
    std::map<std::string, KeptItem, std::less<>> items;
    Write state;
    std::optional<End> end;  // an end or a claim
    // Since when the end has waited for items whose own writes are refused.
    std::chrono::steady_clock::time_point end_came;
  };
  using Key = std::pair<RunKind, std::string>;

  Result<bool> keep_end(RunKind kind, std::string_view job_id, End end);
  Result<bool> land_end(KeptJob& job, const Write& write);
  void settle_locked(std::vector<std::function<void()>>& landed);
  void run(std::stop_token stop);

  // Held across every write, so that a retry never lands over a newer write of
  // the same rows.
  std::mutex mu_;
  const std::chrono::milliseconds item_wait_bound_;
  std::condition_variable_any wake_;
  std::map<Key, KeptJob> kept_;
  // cache_row's rows, shared with their holds, which may outlive the keeper; its
  // own lock, taken after `mu_` where both are held.
  struct KeptRows;
  std::shared_ptr<KeptRows> rows_;
  std::jthread thread_;  // last: it ends before the members it uses
};

// What a run kind's event channel is told of an end kept: {type, jobId, state,
// error (the job's error to be), message (why it is not stored)}.
json::Object end_not_saved_payload(std::string_view type, std::string_view job_id, std::string_view state,
                                   const std::optional<std::string>& error, std::string_view cause);
// What the same channel is told once that end has landed or been dropped: {type
// (the counterpart of the notice's), jobId, state (what the job's row now reads)}.
json::Object end_saved_payload(std::string_view type, std::string_view job_id, std::string_view state);

}  // namespace quillet
