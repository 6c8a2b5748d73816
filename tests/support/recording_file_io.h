#pragma once
// A stand-in for the file-I/O seam that does every step on the real file system and
// keeps a list of them (what, where, which grade) for a test to check their order.

#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "lib/file_io.h"

namespace quillet::test {

struct FileStep {
  std::string op;  // write, write_new, flush_file, rename, rename_no_replace, flush_folder, create_folders, remove, commit
  std::filesystem::path path;  // for a rename, its target
  Durability grade = Durability::journal;
  friend bool operator==(const FileStep&, const FileStep&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const FileStep& step) {
  return out << step.op << " " << step.path << (step.grade == Durability::journal ? " journal" : " replace");
}

class RecordingFileIo final : public FileIo {
 public:
  int write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode, Durability grade) override {
    note("write", path, grade);
    return real_.write_file(path, bytes, mode, grade);
  }
  int write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                     Durability grade) override {
    note("write_new", path, grade);
    return real_.write_new_file(path, bytes, mode, grade);
  }
  int flush_file(const std::filesystem::path& path, Durability grade) override {
    note("flush_file", path, grade);
    return real_.flush_file(path, grade);
  }
  int flush_open_file(int fd, const std::filesystem::path& path, Durability grade, bool data_only) override {
    note("flush_file", path, grade);
    return real_.flush_open_file(fd, path, grade, data_only);
  }
  int rename(const std::filesystem::path& from, const std::filesystem::path& to, Durability grade) override {
    note("rename", to, grade);
    return real_.rename(from, to, grade);
  }
  int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                        Durability grade) override {
    note("rename_no_replace", to, grade);
    return real_.rename_no_replace(from, to, grade);
  }
  int flush_folder(const std::filesystem::path& dir, Durability grade) override {
    note("flush_folder", dir, grade);
    return real_.flush_folder(dir, grade);
  }
  std::error_code create_folders(const std::filesystem::path& dir, Durability grade) override {
    note("create_folders", dir, grade);
    return real_.create_folders(dir, grade);
  }
  int remove(const std::filesystem::path& path, Durability grade) override {
    note("remove", path, grade);
    return real_.remove(path, grade);
  }
  Status commit(const std::function<Status()>& commit) override {
    note("commit", {}, Durability::journal);
    return real_.commit(commit);
  }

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
  // Called with each step as it is noted, before it is taken, on the thread that
  // takes it: a test looks at what else holds at that moment (a catalog row).
  void on_step(std::function<void(const FileStep&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

 private:
  void note(const char* op, const std::filesystem::path& path, Durability grade) {
    std::function<void(const FileStep&)> hook;
    {
      std::lock_guard lock(mu_);
      steps_.push_back({op, path, grade});
      hook = hook_;
    }
    if (hook) hook({op, path, grade});
  }
  RealFileIo real_;
  mutable std::mutex mu_;
  std::vector<FileStep> steps_;
  std::function<void(const FileStep&)> hook_;
};

}  // namespace quillet::test
