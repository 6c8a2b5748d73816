#include "services/services.h"

#include <cstdio>
#include <cstdlib>

namespace quillet {

void EventSink::connect(Emit emit) {
  std::lock_guard lock(mu_);
  emit_ = std::move(emit);
}

void EventSink::emit(std::string_view event, std::string_view payload_json) const {
  Emit emit;
  {
    std::lock_guard lock(mu_);
    emit = emit_;
  }
  if (emit) emit(event, payload_json);
}

Services::Services(ProfileLayout profile, ServiceOptions options)
    : profile_(std::move(profile)),
      options_(options),
      catalog_(profile_.catalog_path(), options_.catalog, clock_),
      settings_(profile_.root()),
      tools_(process_tool_search_context()),
      task_pool_(std::make_unique<ElasticPool>("quillet-task", options_.task_threads)),
      blocking_pool_(std::make_unique<ElasticPool>("quillet-blocking", options_.blocking_threads)) {
  building_parts_ = true;
  if (options_.parts)
    options_.parts(*this);
  else
    build_program_parts(*this);
  building_parts_ = false;
}

Services::~Services() {
  // Jobs still queued or running may use any service: stop the pools first. Tasks
  // hand work to the blocking pool (never the reverse), so it goes last.
  task_pool_.reset();
  blocking_pool_.reset();
  stop_workers();
  shared_.clear();
  while (!shared_order_.empty()) shared_order_.pop_back();
  parts_.clear();
  while (!part_order_.empty()) part_order_.pop_back();
}

void Services::refuse_late_part(const char* type) {
  std::fprintf(stderr, "quillet: part %s added after the service context was built\n", type);
  std::abort();
}

void Services::refuse_missing_part(const char* type) {
  std::fprintf(stderr, "quillet: the service context has no part %s\n", type);
  std::abort();
}

void Services::stop_workers() {
  request_exit();
  // A worker may make another T while it stops; that one is stopped in turn.
  for (;;) {
    std::function<void()> stop;
    {
      std::lock_guard lock(shared_mu_);
      if (stoppers_.empty()) break;
      stop = std::move(stoppers_.back());
      stoppers_.pop_back();
    }
    stop();
  }
  // Parts are fixed once built; their stop() is safe to call again.
  for (auto stop = part_stoppers_.rbegin(); stop != part_stoppers_.rend(); ++stop) (*stop)();
}

}  // namespace quillet
