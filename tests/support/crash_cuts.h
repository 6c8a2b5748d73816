#pragma once
// Cuts an operation of the program at each of its durable steps and checks what the
// next start makes of the files it leaves.
//
// Each cut runs in child processes, on a fresh copy of one prepared fixture at one
// path (the catalog names its files by full path):
//   1. the program starts on the copy with a CuttingFileIo as its seam, the seam is
//      armed, and the operation runs until the seam cuts it at step N;
//   2. what the child had started (ExifTool, Node) is killed;
//   3. the program starts again on the same profile with the real seam: the profile
//      open, the recovery guard, the start-up repair and `initialize_app`;
//   4. each thing the operation observes must be as before the operation or as after
//      it, the operation's invariants must hold, and running it again must succeed.
// Before and after are what the restarted program observes on an untouched copy and
// after an uncut run.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/file_io.h"
#include "lib/json/value.h"

namespace quillet {
class Services;
namespace shell {
class App;
class Host;
}  // namespace shell
}  // namespace quillet

namespace quillet::test::crash {

// A failed expectation inside a child; the harness reports its text.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Throws a Failure with `what` unless `ok`.
void expect(bool ok, std::string_view what);

// The program as its entry starts it (Services, App, setup_app) on the profile
// root/"profile", with `io` as its seam (empty: the real file system). Its
// environment is this process's with the user's folders (configuration, data,
// cache) under root, so the protection key and the trash go with the fixture.
// The start-up's background re-apply of delivery results has ended when the
// constructor returns. Ends as the program ends.
class Program {
 public:
  explicit Program(const std::filesystem::path& root, std::shared_ptr<FileIo> io = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs a command's entry of any mode in this thread; its JSON reply, or a Failure
  // naming the command and its error.
  std::string call(std::string_view name, std::string_view args = "{}");
  // The same, parsed.
  json::Value value(std::string_view name, std::string_view args = "{}");
  // The error text of a call that must fail.
  std::string error(std::string_view name, std::string_view args = "{}");
  Services& services();
  shell::App& app();

 private:
  int null_fd_ = -1;
  std::unique_ptr<Services> services_;
  std::unique_ptr<shell::Host> host_;
  std::unique_ptr<shell::App> app_;
};

// What the restarted program sees, one entry per thing that must be whole: a user
// file's place and bytes, a read-back title, a catalog row, a key's name.
using State = std::map<std::string, std::string>;

struct Operation {
  std::string name;
  // Where the state comes from, said once per operation: "power loss" for what goes
  // through the seam, "process death" for what SQLite, ExifTool or the trash write.
  std::string crash_model;
  // Builds the fixture under `root` (the profile is root/"profile").
  std::function<void(Program&, const std::filesystem::path& root)> prepare;
  // The calls whose durable steps are cut.
  std::function<void(Program&, const std::filesystem::path& root)> run;
  std::function<State(Program&, const std::filesystem::path& root)> observe;
  // What must hold whatever the cut (the catalog and the sidecars agree, the registry
  // names an installed version); a Failure when it does not.
  std::function<void(Program&, const std::filesystem::path& root)> check = {};
  // Run after the check on the restarted program: nothing left blocks doing the
  // operation again. Empty: `run` itself.
  std::function<void(Program&, const std::filesystem::path& root)> again = {};
};

struct CutReport {
  std::size_t steps = 0;  // durable steps of an uncut run
  std::size_t cuts = 0;   // cuts made
  std::vector<std::string> failures;
};

// Cuts `operation` at steps 1, 1 + stride, … up to its last, and once past it
// (the uncut run). Prints the number of cuts.
CutReport cut_at_every_step(const Operation& operation, std::size_t stride);

// Cuts `operation` at every one of its steps and reports each failure to the
// running test (an operation that reaches no step is one).
void expect_whole_at_every_cut(const Operation& operation);

// Helpers for observations.
std::string file_digest(const std::filesystem::path& path);  // "missing", or size and hash
std::string join(const std::vector<std::string>& parts, std::string_view sep = "|");

}  // namespace quillet::test::crash
