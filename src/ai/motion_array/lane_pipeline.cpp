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
#include "lib/task_group.h"
#include "services/services.h"

namespace quillet::ai::motion_array {

namespace {

constexpr std::size_t kPreparations = 2;
constexpr std::size_t kPreparedWaiting = 2;

std::string describe_abnormal_end(std::string_view task, const TaskGroup::Failure& failure) {
  return fmt::format("The {} of {} ended abnormally: {}", task, failure.label, failure.what);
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
  TaskGroup group(services.task_pool(), "motionarray-prepare", run_token, TaskGroup::OnFailure::stop_group);
  for (MotionArrayWorkItem& item : work) {
    if (!group.wait_below(kPreparations, run_token) || run_token.stop_requested()) break;
    const std::string file = item.item.file_name;
    // The sender's share goes with the task's captures, before the group hears of its end.
    group.spawn(
        [&steps, permits, sender = ChannelSender(sender), run_token,
         item = std::make_shared<MotionArrayWorkItem>(std::move(item))](std::stop_token stop) {
          prepare_one(steps, std::move(*item), permits, sender, stop, run_token);
        },
        file);
  }
  group.join();
  const std::vector<TaskGroup::Failure> failures = group.failures();
  if (failures.empty()) return std::nullopt;
  return describe_abnormal_end("media preparation", failures.front());
}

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

  // The feeder is a task of its own; its result is read once it has ended.
  TaskGroup feeding(services.task_pool(), "motionarray-feeder", cancel);
  auto fed = std::make_shared<std::optional<std::string>>();
  {
    const ChannelSender sender(channel);
    feeding.spawn(
        [&services, &steps, fed, permits, sender = ChannelSender(sender), cancel,
         items = std::make_shared<std::vector<MotionArrayWorkItem>>(std::move(work))](std::stop_token) {
          *fed = feed_preparations(services, std::move(*items), permits, sender, cancel, steps);
        },
        "the run");
  }

  // A selection that breaks down trips the run's token at once, so the other files
  // stop being fed while the rest winds down. Whether the run's token was still
  // untouched then tells the run's own stop from the user's cancel.
  struct Stopped {
    std::mutex mu;
    bool by_run = false;
  };
  auto stopped = std::make_shared<Stopped>();
  TaskGroup selections(services.task_pool(), "motionarray-select", cancel);
  const auto spawn_selection = [&](PreparedMessage message) {
    const std::string file = message.item.work.item.file_name;
    selections.spawn(
        [&steps, stopped, cancel, held = std::make_shared<std::optional<PreparedMessage>>(std::move(message))](
            std::stop_token) {
          try {
            steps.select((*held)->item);
          } catch (...) {
            // The run stops before the permit returns, so no further file is fed.
            {
              std::lock_guard lock(stopped->mu);
              if (!cancel.stop_requested()) stopped->by_run = true;
            }
            if (steps.cancel_run) steps.cancel_run();
            throw;
          }
        },
        file);
  };

  for (;;) {
    if (cancel.stop_requested()) break;
    if (!selections.wait_below(selecting_max, cancel)) continue;
    std::optional<PreparedMessage> message;
    if (channel->receive(cancel, message) != PreparedChannel::Outcome::done) break;
    if (cancel.stop_requested()) break;
    spawn_selection(std::move(*message));
  }
  channel->close_receiver();

  MotionArrayWorkEnd end;
  selections.join();
  if (const std::vector<TaskGroup::Failure> failures = selections.failures(); !failures.empty())
    end.failure = describe_abnormal_end("keyword selection", failures.back());
  {
    std::lock_guard lock(stopped->mu);
    end.stopped_run = stopped->by_run;
  }
  feeding.join();
  if (const std::vector<TaskGroup::Failure> failures = feeding.failures(); !failures.empty())
    end.failure = describe_abnormal_end("preparation feeder", failures.front());
  else if (*fed)
    end.failure = *fed;
  return end;
}

}  // namespace quillet::ai::motion_array
