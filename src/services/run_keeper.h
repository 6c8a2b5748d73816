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
// own write is refused. The bound is long enough for any refusal that passes to
// land, and short enough that one that never passes does not hold the job showing
// its run (which cancel, retry and regeneration refuse, and which holds the
// direct-transfer queue) for the whole session. Past it, each kind:
// - automation jobs (a preparation's items, a Gemini run's): the item fails with
//   the cause that keeps its write out, and the end lands;
// - direct transfers: the item fails alike, with no bytes counted as sent;
// - destination jobs: nothing; their items have no failure to write, and the end
//   waits for them for as long as they are refused. An item's write records what
//   the agency may hold of its asset; given up, a retry would send again what may
//   be there already, and written after the end it would land over what the run's
//   result made of the item. The job shows its run meanwhile, which is what keeps
//   a retry away; what is still kept when the program leaves is the next start's
//   (the job interrupted, as after a kill).
// Nothing here reads the error itself: a trigger's refusal reads as a constraint's.
//
// What follows an end (a delivery's result applied, a metadata job's validation)
// is part of it: it runs once the end's own write has landed, and a refusal of the
// catalog there keeps the end, which is then tried again from what follows alone,
// so that a run whose work is done lands as that work says once the catalog takes
// it, never failed for good on a moment's refusal.
//
// One lock (`mu_`) is held across every write of the job rows kept here: an item's
// state or result (or its failure), a job's state, an end's or a claim's own
// write; a cache row's write holds a lock of its own. What follows an end runs
// outside it, so that a long one (the result of a delivery of a thousand
// photos: the result file read, each marker with its sidecar, every row saved)
// holds up no other run's writes. Its job stays held meanwhile: its end is kept
// until what follows has landed (a state of its run is dropped, as over any kept
// end, and the end is not tried by another thread), and `settle()`, which a new
// delivery run calls before it claims a job, waits for it, so that what the new
// run writes comes after it, as when it all ran under the lock. (A metadata job
// awaiting its validation is no job a run may claim.) What follows takes locks of
// its own (the delivery result lock) and may call in here (a delivery marker kept
// as a cache row): it is never run under `mu_`, so no order of the two is needed.
//
// Each kind's end is built by one function of its lifecycle, which every end site
// calls: `store_automation_job_end` (runner/automation_runner/job_ends.h) for an
// automation job's (its preparation, a metadata connector run, a Gemini run),
// `end_direct_transfer_job` (transfer/direct_transfer) for a direct transfer's, and
// `end_destination_job` (delivery/delivery_jobs/job_ends.h) for a destination
// job's. That function builds the end's write, its retry, which lands only over a
// row that still shows the run, and what follows. How an end is told is the
// keeper's, the same for every kind: an end cannot be built without its notices
// (`EndNotices`); a kept end is told at once on the run's channel, in the thread
// that ends the run, and once it has landed (what follows it too) or been dropped,
// that is told, never before the first notice, with the state the row then reads
// (`end_saved_payload`; a direct transfer's job event names the job, as once its
// worker is done with one). Where each kind's items at work are ended:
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
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/json/value.h"
#include "lib/result.h"

namespace quillet {

// Whose rows a write is: a job's id is unique within its kind.
enum class RunKind { delivery, automation_job, gemini_run, direct_transfer };

namespace run_notice_detail {
template <class T>
inline constexpr bool may_be_empty = std::is_pointer_v<T> || std::is_null_pointer_v<T>;
template <class Signature>
inline constexpr bool may_be_empty<std::function<Signature>> = true;
}  // namespace run_notice_detail

// A notice on a run's channel (an event the front end reads). Made only from a
// callable that cannot be empty (no function object that may hold nothing, no
// pointer): what must be told cannot be left out of what tells it.
template <class... Args>
class RunNotice {
 public:
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, RunNotice> && !run_notice_detail::may_be_empty<std::decay_t<F>> &&
             std::is_invocable_v<std::decay_t<F>&, Args...>)
  RunNotice(F tell) : tell_(std::move(tell)) {}  // NOLINT: implicit by design, a lambda is its notice
  void operator()(Args... args) const { tell_(std::forward<Args>(args)...); }

 private:
  std::function<void(Args...)> tell_;
};

// How a kept end is told on its run's channel; both are required.
struct EndNotices {
  // The end is kept, with why it is not stored: told once, in the thread that
  // asked for the end, before `RunKeeper::end` returns (so it may use what that
  // caller holds), and never again.
  RunNotice<const std::string&> not_saved;
  // The kept end has landed with what follows it (true), or was dropped because
  // its row had moved on (false): told once, never before `not_saved`, outside the
  // keeper's lock.
  RunNotice<bool> saved;
};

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
    // What follows the end once its own write has landed (a delivery's result
    // applied, a metadata job's validation), outside the keeper's lock, the job's
    // end held meanwhile. Refused, it keeps the end, and it alone is tried again;
    // false: its row has moved on, and the end is dropped. None: nothing follows.
    Write follow;
    EndNotices notices;
  };

  // A write that claims a job back for its queue.
  struct Claim {
    Write write;
    // Once a kept claim has landed (false results land nothing), or found its row
    // moved on, outside the keeper's lock.
    std::function<void()> landed;
    std::function<void()> dropped;
  };

  // How long an end waits for an item whose own write alone is refused.
  static constexpr std::chrono::milliseconds kItemWaitBound{60'000};

  explicit RunKeeper(std::chrono::milliseconds item_wait_bound = kItemWaitBound);
  ~RunKeeper();
  RunKeeper(const RunKeeper&) = delete;
  RunKeeper& operator=(const RunKeeper&) = delete;

  // An item's state or result, written after what is kept of the item, in order;
  // kept when refused. `lands_as`: the item's state once the write has landed.
  // `fail` none: the item is never failed for its refusal, and the end waits for
  // its write for as long as it is refused (a destination job's, as the header
  // says).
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
  // header says, then fails with the cause); then what follows it, in this
  // thread. Kept when either is refused, told so, and the refusal returned; else
  // the answer of the write (or of what follows it): false when the row had moved
  // on.
  Result<bool> end(RunKind kind, std::string_view job_id, End end);
  // A write that claims the job back for its queue (its run never began), in place
  // of what is kept of the job: kept like an end when refused (nothing is told),
  // and the refusal returned; else the write's own answer.
  Result<bool> claim(RunKind kind, std::string_view job_id, Claim claim);
  // Writes what is kept now (the timer does it too), and waits for what follows
  // an end that another thread runs meanwhile: once it returns, no end of an
  // earlier run is still on its way onto its rows.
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
  // How far the telling of one end has come, shared by its tries and by the
  // thread that tells it kept.
  struct Telling;
  struct KeptEnd {
    Write write;
    Write retry;
    Write follow;
    std::shared_ptr<Telling> telling;
    bool written = false;  // its own write has landed: only what follows is left
  };
  struct KeptJob {
    std::map<std::string, KeptItem, std::less<>> items;
    Write state;
    std::optional<KeptEnd> end;  // an end or a claim
    // Which end it is: one that comes while what follows another runs replaces it.
    std::uint64_t end_id = 0;
    // What follows the end runs, outside the lock: no other thread tries it.
    bool following = false;
    // Since when the end has waited for items whose own writes are refused.
    std::chrono::steady_clock::time_point end_came;
  };
  using Key = std::pair<RunKind, std::string>;
  struct Settled {
    std::shared_ptr<Telling> telling;
    bool landed;
  };
  struct Follow {
    Key key;
    std::uint64_t end_id;
    Write follow;
  };

  Result<bool> keep_end(RunKind kind, std::string_view job_id, KeptEnd end);
  Result<bool> land_end(KeptJob& job, const Write& write);
  Follow start_follow(std::map<Key, KeptJob>::iterator job);
  void finish_follow(const Follow& follow, const Result<bool>& followed, bool told, std::vector<Settled>& settled);
  bool settle_end(std::map<Key, KeptJob>::iterator job, std::vector<Settled>& settled, std::vector<Follow>& follows);
  void settle_locked(std::vector<Settled>& settled, std::vector<Follow>& follows);
  void settle_round(std::unique_lock<std::mutex>& lock);
  void run(std::stop_token stop);

  // Held across every write of the kept rows, so that a retry never lands over a
  // newer write of the same rows; never across what follows an end.
  std::mutex mu_;
  const std::chrono::milliseconds item_wait_bound_;
  std::condition_variable_any wake_;
  std::map<Key, KeptJob> kept_;
  std::uint64_t ends_ = 0;
  // The threads that run what follows an end now, and the wake once one is done.
  std::vector<std::thread::id> following_;
  std::condition_variable_any followed_;
  // cache_row's rows, shared with their holds, which may outlive the keeper; its
  // own lock, held across each write of a row, never with `mu_` but to look
  // whether a row waits.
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
