#pragma once
// A stand-in for the file-I/O seam that does every step on the real file system and
// keeps a list of them (what, where, which grade) for a test to check their order.
// A test may also act just before a step is taken: place a file where a rename goes.

#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/forwarding_file_io.h"

namespace quillet::test {

struct FileStep {
  // write, write_new, flush_file, rename, rename_no_replace, flush_folder, create_folders,
  // create_new_folder, remove, remove_tree, commit
  std::string op;
  std::filesystem::path path;  // for a rename, its target
  Durability grade = Durability::journal;
  friend bool operator==(const FileStep&, const FileStep&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const FileStep& step) {
  return out << step.op << " " << step.path << (step.grade == Durability::journal ? " journal" : " replace");
}

class RecordingFileIo final : public ForwardingFileIo {
 public:
  std::vector<FileStep> steps() const {
    std::lock_guard lock(mu_);
    return steps_;
  }
  // What a test makes of the catalog's commits among the file steps: the steps of
  // its own file changes, or where the commits fall between them.
  enum class Commits { left_out, as_one };
  // The file steps `keep` holds for (all of them without one), in order; the
  // catalog's commits left out, or each run of them between two kept file steps
  // shown as one "commit" step.
  std::vector<FileStep> file_steps(Commits commits = Commits::left_out,
                                   const std::function<bool(const FileStep&)>& keep = {}) const {
    std::vector<FileStep> out;
    for (FileStep& step : steps()) {
      if (step.op == "commit") {
        if (commits == Commits::as_one && (out.empty() || out.back().op != "commit")) out.push_back(std::move(step));
        continue;
      }
      if (!keep || keep(step)) out.push_back(std::move(step));
    }
    return out;
  }
  // The steps on the entries of `folder` itself (not deeper), in order.
  std::vector<FileStep> steps_in(const std::filesystem::path& folder) const {
    return file_steps(Commits::left_out, [&](const FileStep& step) { return step.path.parent_path() == folder; });
  }
  // The steps on `folder` or on anything below it, in order.
  std::vector<FileStep> steps_under(const std::filesystem::path& folder) const {
    return file_steps(Commits::left_out, [&](const FileStep& step) {
      const std::filesystem::path relative = step.path.lexically_relative(folder);
      return !relative.empty() && *relative.begin() != "..";
    });
  }
  void clear() {
    std::lock_guard lock(mu_);
    steps_.clear();
  }
  // `act` runs before each later step is taken, on the thread taking it, with the
  // step as it is listed.
  void before_each_step(std::function<void(const FileStep&)> act) {
    std::lock_guard lock(mu_);
    before_ = std::move(act);
  }

 private:
  void before_step(std::string_view op, const std::filesystem::path& path, Durability grade) override {
    std::function<void(const FileStep&)> act;
    FileStep step{std::string(op), path, grade};
    {
      std::lock_guard lock(mu_);
      steps_.push_back(step);
      act = before_;
    }
    if (act) act(step);
  }
  mutable std::mutex mu_;
  std::vector<FileStep> steps_;
  std::function<void(const FileStep&)> before_;
};

}  // namespace quillet::test
