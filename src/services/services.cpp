#include "services/services.h"

#include <cstdio>
#include <cstdlib>

#include "services/run_keeper.h"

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

namespace {
// The catalog's commits and log flushes are steps of the context's own seam.
db::CatalogOptions catalog_options_on(db::CatalogOptions options, FileIo& io) {
  options.file_io = &io;
  return options;
}
}  // namespace

Services::Services(ProfileLayout profile, ServiceOptions options)
    : profile_(std::move(profile)),
      options_(options),
      file_io_(options_.file_io ? options_.file_io : std::make_shared<RealFileIo>()),
      catalog_(profile_.catalog_path(), catalog_options_on(options_.catalog, *file_io_), clock_),
      settings_(profile_.root(), options_.environment, *file_io_),
      tools_(process_tool_search_context(options_.environment)),
      run_keeper_(std::make_unique<RunKeeper>()),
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
  shut_down();
  task_pool_.reset();
  blocking_pool_.reset();
  // Each goes before whatever it was built over.
  parts_.clear();
  shared_.clear();
  while (!made_.empty()) made_.pop_back();
}

void Services::refuse_late_part(const char* type) {
  std::fprintf(stderr, "quillet: part %s added after the service context was built\n", type);
  std::abort();
}

void Services::refuse_second_part(const char* type) {
  std::fprintf(stderr, "quillet: part %s added twice to the service context\n", type);
  std::abort();
}

void Services::refuse_missing_part(const char* type) {
  std::fprintf(stderr, "quillet: the service context has no part %s\n", type);
  std::abort();
}

void Services::stop_workers() {
  request_exit();
  // All are asked before any is waited for: exit takes the longest wind-down, not
  // the sum of them.
  std::vector<std::function<void()>> asks;
  {
    std::lock_guard lock(shared_mu_);
    for (Worker& worker : workers_) {
      if (worker.asked) continue;
      worker.asked = true;
      if (worker.request_stop) asks.push_back(worker.request_stop);
    }
  }
  for (const auto& ask : asks) ask();
  run_keeper_->request_stop();
  // A worker may make another T while it stops; that one is asked and stopped in turn.
  for (;;) {
    Worker worker;
    {
      std::lock_guard lock(shared_mu_);
      if (workers_.empty()) break;
      worker = std::move(workers_.back());
      workers_.pop_back();
    }
    if (!worker.asked && worker.request_stop) worker.request_stop();
    if (worker.stop) worker.stop();
  }
  // The ends the parts stored on their way out are written, but no longer retried.
  run_keeper_->stop();
}

void Services::shut_down() {
  stop_workers();
  // What the pools hold runs to its end, with the exit asked: long jobs see it and
  // end early. Tasks hand work to the blocking pool, never the reverse, so that
  // one is waited for last.
  task_pool_->wait_idle();
  blocking_pool_->wait_idle();
  stop_workers();
}

}  // namespace quillet
