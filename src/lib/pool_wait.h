#pragma once
// Handing one job to a pool and waiting for its answer, for a caller whose own
// pool must not carry the work (an awaited command's task that stores on the
// blocking pool).

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "lib/result.h"
#include "lib/runtime.h"

namespace quillet {

// A job that throws, or that the pool drops unrun, gives "<task_name> failed:
// <reason>".
template <class T>
Result<T> run_and_wait(ElasticPool& pool, std::function<Result<T>()> job, const std::string& task_name) {
  auto done = std::make_shared<std::promise<Result<T>>>();
  std::future<Result<T>> result = done->get_future();
  pool.post(
      [done, job = std::move(job)] {
        try {
          done->set_value(job());
        } catch (...) {
          done->set_exception(std::current_exception());
        }
      },
      task_name);
  try {
    return result.get();
  } catch (const std::exception& e) {
    return fail(task_name + " failed: " + e.what());
  } catch (...) {
    return fail(task_name + " failed");
  }
}

}  // namespace quillet
