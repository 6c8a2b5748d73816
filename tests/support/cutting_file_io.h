#pragma once
// A stand-in for the file-I/O seam that plays a power cut. It does every step on the
// real file system and keeps an undo log of what the disk would not yet hold: the
// last flushed content of each file written since its last flush, and each entry
// made, renamed or removed in a folder not flushed since. At the chosen step it
// does not take that step: it puts the files back as the disk would have them after
// the cut, and ends the process at once. A folder made goes at the cut with all it
// holds; a tree removed comes back whole, each file in it as last flushed.
//
// The model is the one the writers promise against: a file's data is on the disk
// once the file is flushed, an entry once its folder is flushed; an entry that
// reached the disk before its data reads empty. What writes outside the seam
// (SQLite, ExifTool, the trash) is taken as a process death: it keeps what it wrote.
//
// Its other mode plays a disk that is full or fails: from the chosen step on, every
// step fails with that errno instead of being taken, until the fault is cleared. A
// write still gets its open, as a full disk gives it: the file is made or emptied
// and no byte lands. A catalog commit fails as SQLite's would, and is not made.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "lib/file_io.h"

namespace quillet::test {

class CuttingFileIo final : public FileIo {
 public:
  static constexpr int kCutExitCode = 86;
  static constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

  // Steps before this call pass untouched and uncounted: the start-up of the program
  // and the fixture's own writes are taken as on the disk already.
  // Armed before the program starts, its start-up is counted too.
  void arm(std::size_t cut_at) {
    std::lock_guard lock(mu_);
    armed_ = true;
    cut_at_ = cut_at;
    fail_at_ = kNever;
    fault_ = 0;
    count_ = 0;
    steps_.clear();
    dirty_.clear();
    entries_.clear();
  }
  // Step `fail_at` and every one after it fail with `err` until clear_fault().
  void arm_fault(std::size_t fail_at, int err) {
    arm(kNever);
    std::lock_guard lock(mu_);
    fail_at_ = fail_at;
    fault_ = err;
  }
  // The disk works again; the steps are still counted.
  void clear_fault() {
    std::lock_guard lock(mu_);
    fail_at_ = kNever;
  }
  // What SQLite reports of a commit that met the fault.
  static const char* catalog_error_text(int err) {
    return err == ENOSPC ? "database or disk is full" : "disk I/O error";
  }
  // A power cut now, past the steps taken: what is not yet on the disk is lost.
  [[noreturn]] void cut_now() {
    std::lock_guard lock(mu_);
    cut();
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  // "op path" of each counted step, in order.
  std::vector<std::string> steps() const {
    std::lock_guard lock(mu_);
    return steps_;
  }

  int write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode, Durability grade) override {
    std::lock_guard lock(mu_);
    const int fault = step("write", path);
    note_write(path);
    if (fault) return failed_write(real_.write_file(path, {}, mode, grade), fault);
    return real_.write_file(path, bytes, mode, grade);
  }
  int write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                     Durability grade) override {
    std::lock_guard lock(mu_);
    const int fault = step("write_new", path);
    if (armed_ && !present(path)) note_write(path);
    if (fault) return failed_write(real_.write_new_file(path, {}, mode, grade), fault);
    return real_.write_new_file(path, bytes, mode, grade);
  }
  int flush_file(const std::filesystem::path& path, Durability grade) override {
    std::lock_guard lock(mu_);
    if (const int fault = step("flush_file", path)) return fault;
    const int err = opened(path, O_RDONLY);
    if (err == 0) dirty_.erase(path.lexically_normal());
    return err;
  }
  int flush_open_file(int fd, const std::filesystem::path& path, Durability grade, bool data_only) override {
    std::lock_guard lock(mu_);
    if (const int fault = step("flush_file", path)) return fault;
    const int err = ::fcntl(fd, F_GETFD) < 0 ? errno : 0;
    if (err == 0) dirty_.erase(path.lexically_normal());
    return err;
  }
  int rename(const std::filesystem::path& from, const std::filesystem::path& to, Durability grade) override {
    std::lock_guard lock(mu_);
    if (const int fault = step("rename", to)) return fault;
    const Entry undo = renamed_entry(from, to);
    const int err = real_.rename(from, to, grade);
    if (err == 0) note_renamed(undo);
    return err;
  }
  int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                        Durability grade) override {
    std::lock_guard lock(mu_);
    if (const int fault = step("rename_no_replace", to)) return fault;
    const Entry undo = renamed_entry(from, to);
    const int err = real_.rename_no_replace(from, to, grade);
    if (err == 0) note_renamed(undo);
    return err;
  }
  int flush_folder(const std::filesystem::path& dir, Durability grade) override {
    std::lock_guard lock(mu_);
    if (const int fault = step("flush_folder", dir)) return fault;
    const int err = opened(dir.empty() ? std::filesystem::path(".") : dir, O_RDONLY | O_DIRECTORY);
    if (err == 0) note_folder_flushed((dir.empty() ? std::filesystem::current_path() : dir).lexically_normal());
    return err;
  }
  // The real step flushes the folder holding each folder it makes: what it made is
  // on the disk once it returns.
  using FileIo::create_folders;
  std::error_code create_folders(const std::filesystem::path& dir, mode_t mode, Durability grade) override {
    std::lock_guard lock(mu_);
    if (const int fault = step("create_folders", dir)) return std::error_code(fault, std::generic_category());
    return real_.create_folders(dir, mode, grade);
  }
  int create_new_folder(const std::filesystem::path& dir, mode_t mode, Durability grade) override {
    std::lock_guard lock(mu_);
    if (const int fault = step("create_new_folder", dir)) return fault;
    const int err = real_.create_new_folder(dir, mode, grade);
    if (err == 0 && armed_) {
      const std::filesystem::path p = dir.lexically_normal();
      entries_.push_back(Entry{Entry::made, p.parent_path(), p, {}, {}, {}, {}});
    }
    return err;
  }
  int remove(const std::filesystem::path& path, Durability grade) override {
    std::lock_guard lock(mu_);
    if (const int fault = step("remove", path)) return fault;
    const std::filesystem::path p = path.lexically_normal();
    std::optional<std::string> held;
    if (armed_) held = durable_content(p);
    const int err = real_.remove(path, grade);
    if (err == 0 && armed_) {
      dirty_.erase(p);
      entries_.push_back(Entry{Entry::removed, p.parent_path(), p, {}, std::move(held), {}, {}});
    }
    return err;
  }
  int remove_tree(const std::filesystem::path& path, Durability grade) override {
    std::lock_guard lock(mu_);
    if (const int fault = step("remove_tree", path)) return fault;
    const std::filesystem::path p = path.lexically_normal();
    std::optional<std::vector<TreeNode>> held;
    if (armed_) held = durable_tree(p);
    const int err = real_.remove_tree(path, grade);
    if (err == 0 && held) {
      // What was unflushed in it is in the snapshot as last flushed.
      std::erase_if(dirty_, [&](const auto& file) { return file.first == p || inside(file.first, p); });
      entries_.push_back(Entry{Entry::removed_tree, p.parent_path(), p, {}, {}, {}, std::move(*held)});
    }
    return err;
  }
  // The steps in an open folder are kept by their shown paths: the folder the writer
  // opened is where those paths lead while nothing moves it.
  int write_new_file_at(int dir_fd, const std::string& name, const std::filesystem::path& shown,
                        std::string_view bytes, mode_t mode, Durability grade) override {
    std::lock_guard lock(mu_);
    const int fault = step("write_new", shown);
    if (armed_ && !present(shown)) note_write(shown);
    if (fault) return failed_write(real_.write_new_file_at(dir_fd, name, shown, {}, mode, grade), fault);
    return real_.write_new_file_at(dir_fd, name, shown, bytes, mode, grade);
  }
  int flush_file_at(int dir_fd, const std::string& name, const std::filesystem::path& shown,
                    Durability grade) override {
    std::lock_guard lock(mu_);
    if (const int fault = step("flush_file", shown)) return fault;
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    dirty_.erase(shown.lexically_normal());
    return 0;
  }
  int create_new_folder_at(int dir_fd, const std::string& name, const std::filesystem::path& shown, mode_t mode,
                           Durability grade) override {
    std::lock_guard lock(mu_);
    if (const int fault = step("create_new_folder", shown)) return fault;
    const int err = real_.create_new_folder_at(dir_fd, name, shown, mode, grade);
    if (err == 0 && armed_) {
      const std::filesystem::path p = shown.lexically_normal();
      entries_.push_back(Entry{Entry::made, p.parent_path(), p, {}, {}, {}, {}});
    }
    return err;
  }
  int rename_no_replace_at(int from_dir_fd, const std::string& from_name, const std::filesystem::path& shown_from,
                           int to_dir_fd, const std::string& to_name, const std::filesystem::path& shown_to,
                           Durability grade) override {
    std::lock_guard lock(mu_);
    if (const int fault = step("rename_no_replace", shown_to)) return fault;
    const Entry undo = renamed_entry(shown_from, shown_to);
    const int err = real_.rename_no_replace_at(from_dir_fd, from_name, shown_from, to_dir_fd, to_name, shown_to, grade);
    if (err == 0) note_renamed(undo);
    return err;
  }
  int flush_open_folder(int folder_fd, const std::filesystem::path& shown, Durability grade) override {
    std::lock_guard lock(mu_);
    if (const int fault = step("flush_folder", shown)) return fault;
    const int err = ::fcntl(folder_fd, F_GETFD) < 0 ? errno : 0;
    if (err == 0) note_folder_flushed(shown.lexically_normal());
    return err;
  }
  Status commit(const std::function<Status()>& commit) override {
    {
      std::lock_guard lock(mu_);
      if (const int fault = step("commit", {})) return Error{catalog_error_text(fault)};
    }
    // The commit itself runs unlocked: another thread's steps may wait on the catalog.
    return real_.commit(commit);
  }

 private:
  // One entry of a removed tree: where it was under the tree (empty: the tree
  // itself), what it was, and a file's flushed content or a link's target.
  struct TreeNode {
    std::filesystem::path relative;
    std::filesystem::file_type type;
    std::string bytes;
    mode_t mode;
  };
  struct Entry {
    enum Kind { made, removed, renamed, removed_tree } kind;
    std::filesystem::path folder;  // whose flush makes the change durable
    std::filesystem::path path;    // the entry made or removed; a rename's target
    std::filesystem::path from;    // a rename's source
    std::optional<std::string> content;   // removed: the durable content it had
    std::optional<std::string> replaced;  // renamed: the durable content of what it replaced
    std::vector<TreeNode> tree;           // removed_tree: what the disk held of it, parents first
  };

  static bool present(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
  }
  static std::optional<std::string> read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // What the disk holds of the file at `p` now: its last flushed content.
  std::optional<std::string> durable_content(const std::filesystem::path& p) const {
    if (auto it = dirty_.find(p); it != dirty_.end()) return it->second;
    return read_all(p);
  }

  static bool inside(const std::filesystem::path& p, const std::filesystem::path& folder) {
    const std::filesystem::path rel = p.lexically_relative(folder);
    return !rel.empty() && rel != "." && *rel.begin() != "..";
  }
  // What the disk holds of the entry at `p` and, for a folder, of all below it; none
  // when nothing is there. Links are kept as links, never followed.
  std::optional<std::vector<TreeNode>> durable_tree(const std::filesystem::path& p) const {
    if (!present(p)) return std::nullopt;
    std::vector<TreeNode> nodes;
    auto add = [&](const std::filesystem::path& at) {
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0) return;
      using Type = std::filesystem::file_type;
      const Type type = S_ISDIR(st.st_mode)   ? Type::directory
                        : S_ISREG(st.st_mode) ? Type::regular
                        : S_ISLNK(st.st_mode) ? Type::symlink
                                              : Type::unknown;
      TreeNode node{at == p ? std::filesystem::path() : at.lexically_relative(p), type, {}, st.st_mode & 07777};
      std::error_code ec;
      if (type == Type::regular) node.bytes = durable_content(at).value_or("");
      if (type == Type::symlink) node.bytes = std::filesystem::read_symlink(at, ec).string();
      nodes.push_back(std::move(node));
    };
    add(p);
    std::error_code ec;
    if (!nodes.empty() && nodes.front().type == std::filesystem::file_type::directory)
      for (std::filesystem::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec))
        add(it->path());
    return nodes;
  }
  static void restore_tree(const std::filesystem::path& root, const std::vector<TreeNode>& tree) {
    std::error_code ec;
    for (const TreeNode& node : tree) {
      const std::filesystem::path at = node.relative.empty() ? root : root / node.relative;
      if (node.type == std::filesystem::file_type::directory) std::filesystem::create_directory(at, ec);
      if (node.type == std::filesystem::file_type::regular) put(at, node.bytes);
      if (node.type == std::filesystem::file_type::symlink) std::filesystem::create_symlink(node.bytes, at, ec);
    }
    // Modes last, deepest first: a folder without write permission takes no entries.
    for (auto it = tree.rbegin(); it != tree.rend(); ++it)
      if (it->type != std::filesystem::file_type::symlink)
        ::chmod((it->relative.empty() ? root : root / it->relative).c_str(), it->mode);
  }

  // Counts a step and cuts there when chosen; the errno it must fail with, or 0.
  int step(const char* op, const std::filesystem::path& path) {
    if (!armed_) return 0;
    ++count_;
    if (count_ == cut_at_) cut();
    steps_.push_back(std::string(op) + " " + path.string());
    return count_ >= fail_at_ ? fault_ : 0;
  }
  // A flush as the stand-in takes it: the file or folder opened, its sync left out.
  // The undo log is the disk a cut leaves; the kernel's own sync would only cost
  // the time of a disk that never loses power here.
  static int opened(const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  }
  // The open's own failure comes first; past it, the write of the bytes fails.
  static int failed_write(int opened, int fault) { return opened != 0 ? opened : fault; }

  void note_write(const std::filesystem::path& path) {
    if (!armed_) return;
    const std::filesystem::path p = path.lexically_normal();
    if (dirty_.contains(p)) return;
    if (present(p)) {
      dirty_[p] = read_all(p).value_or("");
    } else {
      // A new file: until its folder is flushed it is not there; until it is
      // flushed, what is there reads empty.
      dirty_[p] = "";
      entries_.push_back(Entry{Entry::made, p.parent_path(), p, {}, {}, {}, {}});
    }
  }

  // The entries of `folder` are on the disk.
  void note_folder_flushed(const std::filesystem::path& folder) {
    // A folder's rename made durable: the unflushed changes inside it made before
    // the rename wait, from now on, at its new place (undone first, the rename
    // would have taken them back).
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      if (e.kind != Entry::renamed || e.folder != folder) continue;
      for (std::size_t j = 0; j < i; ++j) {
        moved_inside(entries_[j].folder, e.from, e.path);
        moved_inside(entries_[j].path, e.from, e.path);
      }
    }
    std::erase_if(entries_, [&](const Entry& e) { return e.folder == folder; });
  }

  // `p` inside the folder `from` (not `from` itself) is put at the same place under `to`.
  static void moved_inside(std::filesystem::path& p, const std::filesystem::path& from,
                           const std::filesystem::path& to) {
    const std::filesystem::path rel = p.lexically_relative(from);
    if (rel.empty() || rel == "." || *rel.begin() == "..") return;
    p = to / rel;
  }

  Entry renamed_entry(const std::filesystem::path& from, const std::filesystem::path& to) const {
    const std::filesystem::path f = from.lexically_normal(), t = to.lexically_normal();
    Entry e{Entry::renamed, t.parent_path(), t, f, {}, {}, {}};
    if (armed_ && present(t)) e.replaced = durable_content(t);
    return e;
  }
  void note_renamed(const Entry& e) {
    if (!armed_) return;
    // The data goes with the file: what was unflushed at the source is at the target.
    dirty_.erase(e.path);
    if (auto it = dirty_.find(e.from); it != dirty_.end()) {
      dirty_[e.path] = std::move(it->second);
      dirty_.erase(it);
    }
    // Unflushed content under a renamed folder moves with it.
    std::map<std::filesystem::path, std::string> moved;
    for (auto it = dirty_.begin(); it != dirty_.end();) {
      auto rel = it->first.lexically_relative(e.from);
      if (!rel.empty() && *rel.begin() != "..") {
        moved[e.path / rel] = std::move(it->second);
        it = dirty_.erase(it);
      } else {
        ++it;
      }
    }
    dirty_.merge(moved);
    entries_.push_back(e);
  }

  static void put(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }

  // The disk after the cut: every unflushed file back to its flushed content, then
  // every unflushed entry change undone, newest first.
  [[noreturn]] void cut() {
    std::error_code ec;
    for (const auto& [path, bytes] : dirty_)
      if (present(path)) put(path, bytes);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      const Entry& e = *it;
      switch (e.kind) {
        case Entry::made:
          std::filesystem::remove_all(e.path, ec);
          break;
        case Entry::removed:
          if (e.content) put(e.path, *e.content);
          break;
        case Entry::renamed:
          std::filesystem::rename(e.path, e.from, ec);
          if (e.replaced) put(e.path, *e.replaced);
          break;
        case Entry::removed_tree:
          restore_tree(e.path, e.tree);
          break;
      }
    }
    ::_exit(kCutExitCode);
  }

  RealFileIo real_;
  mutable std::mutex mu_;
  bool armed_ = false;
  std::size_t cut_at_ = kNever;
  std::size_t fail_at_ = kNever;
  int fault_ = 0;
  std::size_t count_ = 0;
  std::vector<std::string> steps_;
  std::map<std::filesystem::path, std::string> dirty_;
  std::vector<Entry> entries_;
};

}  // namespace quillet::test
