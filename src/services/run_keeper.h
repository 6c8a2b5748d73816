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
// run, whose refusal is the answer of the command that asked for it, go around (a
// direct transfer's "running" mark is such a claim: refused, the job stays queued).
// A job's end lands only with no item of it left in a state of the run's work: the
// items' kept writes land first (or the item fails with the cause that keeps them
// out), then the end's own write, which ends every item still at work with the
// run's cause before the job.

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

  RunKeeper();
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
  // writes land first (an item that still cannot be written is failed with the
  // cause, or the end waits for it). Kept when refused, and the refusal returned;
  // else the write's own answer.
  Result<bool> end(RunKind kind, std::string_view job_id, End end);
  // Writes what is kept now (the timer does it too).
  void settle();
  // Whether the end of a job of this kind is kept.
  bool holds_end(RunKind kind);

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
    std::optional<End> end;
  };
  using Key = std::pair<RunKind, std::string>;

  Result<bool> land_end(KeptJob& job, const Write& write);
  void settle_locked(std::vector<std::function<void()>>& landed);
  void run(std::stop_token stop);

  // Held across every write, so that a retry never lands over a newer write of
  // the same rows.
  std::mutex mu_;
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

}  // namespace quillet
