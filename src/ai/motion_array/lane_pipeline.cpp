#include "ai/motion_array/lane_pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "lib/runtime.h"
#include "services/services.h"

namespace quillet::ai::motion_array {

namespace {

constexpr std::size_t kPreparations = 2;
constexpr std::size_t kPreparedWaiting = 2;

std::string describe_abnormal_end(std::string_view task, std::string_view file, std::exception_ptr error) {
  std::string what;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown error";
  }
  return fmt::format("The {} of {} ended abnormally: {}", task, file, what);
}

// A prepared file on its way to selection, with the permit it has held since its
// preparation began; dropping it returns the permit.
struct PreparedMessage {
  SemaphorePermit permit;
  MotionArrayPreparedItem item;
};

// The channel from the preparations to the selections: at most two prepared files
// wait in it. It is closed for the receiver once no sender is left; the receiver
// closes it when it stops, dropping what still waits and refusing later sends.
class PreparedChannel {
 public:
  enum class Outcome { done, closed, cancelled };

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lock(mu_);
    if (--senders_ == 0) cv_.notify_all();
  }

  // The message is dropped (its permit returns) unless it was sent.
  Outcome send(PreparedMessage message, std::stop_token cancel) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, cancel, [&] { return receiver_closed_ || queue_.size() < kPreparedWaiting; });
    if (receiver_closed_) return Outcome::closed;
    if (cancel.stop_requested()) return Outcome::cancelled;
    queue_.push_back(std::move(message));
    cv_.notify_all();
    return Outcome::done;
  }

  Outcome receive(std::stop_token cancel, std::optional<PreparedMessage>& out) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, cancel, [&] { return !queue_.empty() || senders_ == 0; });
    if (cancel.stop_requested()) return Outcome::cancelled;
    if (queue_.empty()) return Outcome::closed;
    out.emplace(std::move(queue_.front()));
    queue_.pop_front();
    cv_.notify_all();
    return Outcome::done;
  }

  void close_receiver() {
    std::deque<PreparedMessage> dropped;
    {
      std::lock_guard lock(mu_);
      receiver_closed_ = true;
      dropped.swap(queue_);
      cv_.notify_all();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<PreparedMessage> queue_;
  std::size_t senders_ = 0;
  bool receiver_closed_ = false;
};

// A sender's share of the channel; once the last share is released the receiver
// finds the channel closed. A task releases its share as its last step rather than
// whenever its pool gets round to dropping the task.
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<PreparedChannel> channel) : channel_(std::move(channel)) {
    channel_->add_sender();
  }
  ChannelSender(const ChannelSender& other) : channel_(other.channel_), held_(other.held_) {
    if (held_) channel_->add_sender();
  }
  ChannelSender& operator=(const ChannelSender&) = delete;
  ~ChannelSender() { release(); }
  void release() {
    if (!held_) return;
    held_ = false;
    channel_->drop_sender();
  }
  PreparedChannel& channel() const { return *channel_; }

 private:
  std::shared_ptr<PreparedChannel> channel_;
  bool held_ = true;
};

// Counts the tasks of one group and keeps the description of each that ended
// abnormally, in the order they ended. Shared with the tasks, which may finish
// their bookkeeping after the waiter has woken.
struct TaskGroup {
  std::mutex mu;
  std::condition_variable_any cv;
  std::size_t running = 0;
  std::size_t ended = 0;  // normal and abnormal ends not yet taken by the waiter
  std::deque<std::string> abnormal;

  void started() {
    std::lock_guard lock(mu);
    ++running;
  }
  void finished(std::optional<std::string> failure) {
    std::lock_guard lock(mu);
    --running;
    ++ended;
    if (failure) abnormal.push_back(std::move(*failure));
    cv.notify_all();
  }
};

// One preparation: a permit first (racing the token), then the file's media input,
// then the prepared file on the channel (racing the token again). `stop` is the
// feeder's, which follows the run's token; the run's own is looked at too, since a
// permit may come free from a receiver that saw the run stop before the feeder's
// token has followed.
void prepare_one(const MotionArrayPipelineSteps& steps, MotionArrayWorkItem work,
                 const std::shared_ptr<CancellableSemaphore>& permits, const ChannelSender& sender,
                 std::stop_token stop, std::stop_token run_token) {
  std::optional<SemaphorePermit> permit = cancellable_permit(stop, permits);
  if (!permit || stop.stop_requested() || run_token.stop_requested()) return;
  std::optional<MotionArrayPreparedItem> prepared = steps.prepare(std::move(work));
  if (!prepared) return;
  static_cast<void>(sender.channel().send(PreparedMessage{std::move(*permit), std::move(*prepared)}, stop));
}

// Starts the preparations of the work items in order, two at a time, until the
// token fires or the items run out. A preparation that breaks down stops the
// others at their next wait; its description is the feeder's failure. The feeder
// waits for the preparations it started before it returns, so none of them
// outlives the pipeline that lent them its steps.
std::optional<std::string> feed_preparations(Services& services, std::vector<MotionArrayWorkItem> work,
                                             const std::shared_ptr<CancellableSemaphore>& permits,
                                             const ChannelSender& sender, std::stop_token run_token,
                                             const MotionArrayPipelineSteps& steps) {
  std::stop_source stop;
  const std::stop_callback forward(run_token, [&stop] { stop.request_stop(); });
  auto group = std::make_shared<TaskGroup>();
  std::size_t next = 0;
  const auto start_next = [&] {
    MotionArrayWorkItem item = std::move(work[next++]);
    const std::string file = item.item.file_name;
    group->started();
    services.task_pool().post(
        [group, &steps, permits, sender = ChannelSender(sender), cancel = stop.get_token(), run_token, file,
         item = std::make_shared<MotionArrayWorkItem>(std::move(item))]() mutable {
          std::optional<std::string> failure;
          try {
            prepare_one(steps, std::move(*item), permits, sender, cancel, run_token);
          } catch (...) {
            failure = describe_abnormal_end("media preparation", file, std::current_exception());
          }
          sender.release();
          group->finished(std::move(failure));
        },
        "motionarray-prepare");
  };

  for (std::size_t i = 0; i < kPreparations && next < work.size() && !run_token.stop_requested(); ++i) start_next();
  std::optional<std::string> failure;
  std::unique_lock lock(group->mu);
  for (;;) {
    group->cv.wait(lock, [&] { return group->ended > 0 || group->running == 0; });
    if (group->ended == 0) break;
    --group->ended;
    if (!group->abnormal.empty() && !failure) {
      failure = std::move(group->abnormal.front());
      group->abnormal.pop_front();
      stop.request_stop();
    }
    if (failure || run_token.stop_requested() || next >= work.size()) continue;
    lock.unlock();
    start_next();
    lock.lock();
  }
  return failure;
}

// The feeder as a task of its own; its result is read once it has ended.
struct FeederEnd {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> failure;
};

}  // namespace

MotionArrayPipelineSteps motionarray_pipeline_steps(const MotionArrayRunContext& context,
                                                    std::optional<gemini_runs::LanePool> lanes) {
  MotionArrayPipelineSteps steps;
  steps.prepare = [&context](MotionArrayWorkItem work) { return prepare_motionarray_proxy(context, std::move(work)); };
  if (lanes) {
    steps.select = [&context, pool = std::move(*lanes)](const MotionArrayPreparedItem& prepared) {
      select_motionarray_metadata_on_lane(context, prepared, pool);
    };
  } else {
    steps.select = [&context](const MotionArrayPreparedItem& prepared) {
      select_motionarray_metadata(context, prepared, context.plain_lane());
    };
  }
  steps.cancel_run = [&context] {
    static_cast<void>(cancel_motionarray_run(context.services, context.run.run_id));
  };
  return steps;
}

MotionArrayWorkEnd run_motionarray_lane_pipeline(const MotionArrayRunContext& context,
                                                 std::vector<MotionArrayWorkItem> work, std::size_t lanes,
                                                 const MotionArrayPipelineSteps& steps) {
  Services& services = context.services;
  const std::stop_token cancel = context.run.cancel;
  const std::size_t selecting_max = std::max<std::size_t>(lanes, 1);
  auto permits = std::make_shared<CancellableSemaphore>(selecting_max + kPreparations);
  auto channel = std::make_shared<PreparedChannel>();

  auto feeder = std::make_shared<FeederEnd>();
  {
    const ChannelSender sender(channel);
    services.task_pool().post(
        [&services, &steps, feeder, permits, sender = ChannelSender(sender), cancel,
         items = std::make_shared<std::vector<MotionArrayWorkItem>>(std::move(work))]() mutable {
          std::optional<std::string> failure;
          try {
            failure = feed_preparations(services, std::move(*items), permits, sender, cancel, steps);
          } catch (...) {
            failure = describe_abnormal_end("preparation feeder", "the run", std::current_exception());
          }
          sender.release();
          std::lock_guard lock(feeder->mu);
          feeder->failure = std::move(failure);
          feeder->done = true;
          feeder->cv.notify_all();
        },
        "motionarray-feeder");
  }

  // A selection that breaks down keeps its description and trips the run's token
  // at once, so the other files stop being fed while the rest winds down.
  auto selections = std::make_shared<TaskGroup>();
  auto stopped_run = std::make_shared<bool>(false);
  const auto spawn_selection = [&](PreparedMessage message) {
    const std::string file = message.item.work.item.file_name;
    selections->started();
    services.task_pool().post(
        [&steps, selections, stopped_run, cancel, file,
         held = std::make_shared<std::optional<PreparedMessage>>(std::move(message))] {
          std::optional<std::string> failure;
          try {
            steps.select((*held)->item);
          } catch (...) {
            failure = describe_abnormal_end("keyword selection", file, std::current_exception());
          }
          // The run stops before the permit returns, so no further file is fed.
          if (failure) {
            {
              std::lock_guard lock(selections->mu);
              if (!cancel.stop_requested()) *stopped_run = true;
            }
            if (steps.cancel_run) steps.cancel_run();
          }
          held->reset();
          selections->finished(std::move(failure));
        },
        "motionarray-select");
  };

  for (;;) {
    if (cancel.stop_requested()) break;
    bool room = false;
    {
      std::unique_lock lock(selections->mu);
      room = selections->running < selecting_max;
      if (!room) selections->cv.wait(lock, cancel, [&] { return selections->running < selecting_max; });
    }
    if (!room) continue;
    std::optional<PreparedMessage> message;
    if (channel->receive(cancel, message) != PreparedChannel::Outcome::done) break;
    if (cancel.stop_requested()) break;
    spawn_selection(std::move(*message));
  }
  channel->close_receiver();

  MotionArrayWorkEnd end;
  {
    std::unique_lock lock(selections->mu);
    selections->cv.wait(lock, [&] { return selections->running == 0; });
    if (!selections->abnormal.empty()) end.failure = selections->abnormal.back();
    end.stopped_run = *stopped_run;
  }
  std::unique_lock lock(feeder->mu);
  feeder->cv.wait(lock, [&] { return feeder->done; });
  if (feeder->failure) end.failure = feeder->failure;
  return end;
}

}  // namespace quillet::ai::motion_array
