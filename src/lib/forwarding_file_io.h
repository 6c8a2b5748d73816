#pragma once
// A file-I/O seam that passes every step on to another one (the real file system by
// default). A stand-in that watches or refuses some steps derives from it and
// overrides only those, or before_step to see every step as it is taken; the rest
// go through untouched, the steps added to the seam later included.

#include "lib/file_io.h"

namespace quillet {

class ForwardingFileIo : public FileIo {
 public:
  ForwardingFileIo() : inner_(real_) {}
  explicit ForwardingFileIo(FileIo& inner) : inner_(inner) {}
  ForwardingFileIo(const ForwardingFileIo&) = delete;
  ForwardingFileIo& operator=(const ForwardingFileIo&) = delete;

  int write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode, Durability grade) override {
    before_step("write", path, grade);
    return inner_.write_file(path, bytes, mode, grade);
  }
  int write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                     Durability grade) override {
    before_step("write_new", path, grade);
    return inner_.write_new_file(path, bytes, mode, grade);
  }
  int flush_file(const std::filesystem::path& path, Durability grade) override {
    before_step("flush_file", path, grade);
    return inner_.flush_file(path, grade);
  }
  int flush_open_file(int fd, const std::filesystem::path& path, Durability grade, bool data_only) override {
    before_step("flush_file", path, grade);
    return inner_.flush_open_file(fd, path, grade, data_only);
  }
  int rename(const std::filesystem::path& from, const std::filesystem::path& to, Durability grade) override {
    before_step("rename", to, grade);
    return inner_.rename(from, to, grade);
  }
  int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                        Durability grade) override {
    before_step("rename_no_replace", to, grade);
    return inner_.rename_no_replace(from, to, grade);
  }
  int flush_folder(const std::filesystem::path& dir, Durability grade) override {
    before_step("flush_folder", dir, grade);
    return inner_.flush_folder(dir, grade);
  }
  using FileIo::create_folders;
  std::error_code create_folders(const std::filesystem::path& dir, mode_t mode, Durability grade) override {
    before_step("create_folders", dir, grade);
    return inner_.create_folders(dir, mode, grade);
  }
  int create_new_folder(const std::filesystem::path& dir, mode_t mode, Durability grade) override {
    before_step("create_new_folder", dir, grade);
    return inner_.create_new_folder(dir, mode, grade);
  }
  int remove(const std::filesystem::path& path, Durability grade) override {
    before_step("remove", path, grade);
    return inner_.remove(path, grade);
  }
  int remove_tree(const std::filesystem::path& path, Durability grade) override {
    before_step("remove_tree", path, grade);
    return inner_.remove_tree(path, grade);
  }
  Status commit(const std::function<Status()>& commit) override {
    before_step("commit", {}, Durability::journal);
    return inner_.commit(commit);
  }
  int write_new_file_at(int dir_fd, const std::string& name, const std::filesystem::path& shown,
                        std::string_view bytes, mode_t mode, Durability grade) override {
    before_step("write_new", shown, grade);
    return inner_.write_new_file_at(dir_fd, name, shown, bytes, mode, grade);
  }
  int flush_file_at(int dir_fd, const std::string& name, const std::filesystem::path& shown,
                    Durability grade) override {
    before_step("flush_file", shown, grade);
    return inner_.flush_file_at(dir_fd, name, shown, grade);
  }
  int create_new_folder_at(int dir_fd, const std::string& name, const std::filesystem::path& shown, mode_t mode,
                           Durability grade) override {
    before_step("create_new_folder", shown, grade);
    return inner_.create_new_folder_at(dir_fd, name, shown, mode, grade);
  }
  int rename_no_replace_at(int from_dir_fd, const std::string& from_name, const std::filesystem::path& shown_from,
                           int to_dir_fd, const std::string& to_name, const std::filesystem::path& shown_to,
                           Durability grade) override {
    before_step("rename_no_replace", shown_to, grade);
    return inner_.rename_no_replace_at(from_dir_fd, from_name, shown_from, to_dir_fd, to_name, shown_to, grade);
  }
  int flush_open_folder(int folder_fd, const std::filesystem::path& shown, Durability grade) override {
    before_step("flush_folder", shown, grade);
    return inner_.flush_open_folder(folder_fd, shown, grade);
  }
  std::size_t flush_lanes(std::size_t wanted) const override { return inner_.flush_lanes(wanted); }

 protected:
  // Runs before each step is passed on, on the thread taking it: the step's name as
  // the crash tests list it (flush_open_file is "flush_file", a step in an open
  // folder is the step of the same name), the path it concerns (a rename's target,
  // the shown path of a step in an open folder; none for a commit) and its grade
  // (journal for a commit). A stand-in that overrides a step and then calls the
  // base's still gets it here.
  virtual void before_step(std::string_view op, const std::filesystem::path& path, Durability grade) {
    (void)op;
    (void)path;
    (void)grade;
  }

 private:
  RealFileIo real_;
  FileIo& inner_;
};

}  // namespace quillet
