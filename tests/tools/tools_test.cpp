#include "tools/tools.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "platform/program_location.h"
#include "platform/test_support.h"
#include "support/missing_tool.h"
#include "support/process_gone.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

fs::path write_script(const fs::path& path, const std::string& body, bool executable = true) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), executable ? 0755 : 0644);
  return path;
}

ToolSearchContext fake_context(std::map<std::string, std::string> env,
                               std::optional<fs::path> resource_dir,
                               std::optional<fs::path> program_dir) {
  ToolSearchContext c;
  c.get_env = [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  c.resource_dir = std::move(resource_dir);
  c.program_dir = std::move(program_dir);
  return c;
}

std::vector<std::string> as_text(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

// ---- Candidate order and the variable's rules ----

TEST(ToolCandidates, SearchOrder) {
  auto c = fake_context({{"QUILLET_FFMPEG_PATH", "/custom/ff"}, {"PATH", "/a::/b/:rel"}}, "/res", "/prog");
  EXPECT_EQ(as_text(tool_candidates("ffmpeg", "QUILLET_FFMPEG_PATH", c)),
            (std::vector<std::string>{"/custom/ff", "/res/tools/ffmpeg", "/prog/tools/ffmpeg",
                                      "/prog/ffmpeg", "/a/ffmpeg", "/b/ffmpeg", "rel/ffmpeg"}));
  // Resource folder and program folder are one folder in a normal install.
  auto same = fake_context({}, "/app", "/app");
  EXPECT_EQ(as_text(tool_candidates("exiftool", "QUILLET_EXIFTOOL_PATH", same)),
            (std::vector<std::string>{"/app/tools/exiftool", "/app/exiftool"}));
  // Nothing known: nothing to try.
  EXPECT_TRUE(tool_candidates("ffprobe", "QUILLET_FFPROBE_PATH", fake_context({}, {}, {})).empty());
}

TEST(ToolCandidates, VariableValueRules) {
  struct Case { std::string value; std::optional<std::string> first; };
  for (const Case& c : std::vector<Case>{
           {"/x/ffmpeg", "/x/ffmpeg"},
           {" /x/ffmpeg", " /x/ffmpeg"},     // used untrimmed
           {"/x/ffmpeg\t", "/x/ffmpeg\t"},
           {"", std::nullopt},
           {"   ", std::nullopt},
           {"\t\n\r\v\f", std::nullopt},
           {"\xE3\x80\x80\xC2\xA0", std::nullopt},  // ideographic and no-break spaces
           {"/x/\xFF" "ffmpeg", std::nullopt},       // not UTF-8
       }) {
    auto ctx = fake_context({{"QUILLET_EXIFTOOL_PATH", c.value}}, {}, "/prog");
    auto list = tool_candidates("exiftool", "QUILLET_EXIFTOOL_PATH", ctx);
    ASSERT_FALSE(list.empty());
    if (c.first)
      EXPECT_EQ(list.front().string(), *c.first);
    else
      EXPECT_EQ(list.front().string(), "/prog/tools/exiftool") << c.value;
  }
}

TEST(BundledRuntimeCandidates, OverrideAloneElseProgramResourceThenPath) {
  const fs::path bundled = "automation-runtime/node/node";
  auto search = [&](std::map<std::string, std::string> env) {
    env.emplace("PATH", "/a::/b");
    return as_text(bundled_runtime_candidates("node", "QUILLET_NODE_PATH", bundled,
                                              fake_context(env, "/res", "/prog")));
  };
  // A set override is the only candidate, even one that names nothing.
  EXPECT_EQ(search({{"QUILLET_NODE_PATH", "/missing/node"}}), (std::vector<std::string>{"/missing/node"}));
  EXPECT_EQ(search({{"QUILLET_NODE_PATH", " /x "}}), (std::vector<std::string>{" /x "}));
  // An empty one is ignored; the bundled runtime comes before PATH, program folder first.
  const std::vector<std::string> fallback{"/prog/automation-runtime/node/node",
                                          "/res/automation-runtime/node/node", "/a/node", "/b/node"};
  EXPECT_EQ(search({{"QUILLET_NODE_PATH", ""}}), fallback);
  EXPECT_EQ(search({}), fallback);
}

// ---- Finding real files ----

class LocateToolTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path prog = tmp / "prog";
  fs::path bin1 = tmp / "bin1";
  fs::path bin2 = tmp / "bin2";
  std::string path_var = bin1.string() + ":" + bin2.string();

  ToolSearchContext context(std::map<std::string, std::string> extra = {}) {
    extra.emplace("PATH", path_var);
    return fake_context(extra, std::nullopt, prog);
  }
};

TEST_F(LocateToolTest, FirstUsableCandidateWins) {
  write_script(bin2 / "ffmpeg", "exit 0");
  EXPECT_EQ(locate_tool("ffmpeg", kFfmpegPathVar, context()), bin2 / "ffmpeg");
  write_script(bin1 / "ffmpeg", "exit 0");
  EXPECT_EQ(locate_tool("ffmpeg", kFfmpegPathVar, context()), bin1 / "ffmpeg");
  // Beside the program beats the search path; tools/ beside the program beats both.
  write_script(prog / "ffmpeg", "exit 0");
  EXPECT_EQ(locate_tool("ffmpeg", kFfmpegPathVar, context()), prog / "ffmpeg");
  write_script(prog / "tools" / "ffmpeg", "exit 0");
  EXPECT_EQ(locate_tool("ffmpeg", kFfmpegPathVar, context()), prog / "tools" / "ffmpeg");
  // The variable beats everything.
  fs::path custom = write_script(tmp / "custom" / "my-ffmpeg", "exit 0");
  EXPECT_EQ(locate_tool("ffmpeg", kFfmpegPathVar, context({{"QUILLET_FFMPEG_PATH", custom}})), custom);
}

TEST_F(LocateToolTest, CandidatesThatAreNoRunnableFileAreSkipped) {
  fs::path found = write_script(bin2 / "ffmpeg", "exit 0");
  fs::create_directories(bin1 / "ffmpeg");                     // a folder of that name
  fs::create_directories(prog);
  fs::create_symlink(tmp / "nowhere", prog / "ffmpeg");        // a dangling link
  write_script(prog / "tools" / "ffmpeg", "exit 0", false);    // not executable
  struct Case { std::string var; };
  for (const Case& c : std::vector<Case>{
           {tmp.path().string()},            // the variable names a folder
           {" " + found.string()},           // leading blank: tried as is, not a file
           {(tmp / "missing").string()},
       }) {
    EXPECT_EQ(locate_tool("ffmpeg", kFfmpegPathVar, context({{"QUILLET_FFMPEG_PATH", c.var}})), found)
        << c.var;
  }
  fs::remove(found);
  EXPECT_EQ(locate_tool("ffmpeg", kFfmpegPathVar, context()), std::nullopt);
}

TEST_F(LocateToolTest, LinksToFilesCount) {
  fs::path target = write_script(tmp / "real" / "exiftool-13", "exit 0");
  fs::create_directories(bin1);
  fs::create_symlink(target, bin1 / "exiftool");
  EXPECT_EQ(locate_tool("exiftool", kExiftoolPathVar, context()), bin1 / "exiftool");
}

TEST_F(LocateToolTest, ProgramSearchAndToolStatus) {
  // The program's search: the variables of its environment record, the test program's folder.
  ASSERT_TRUE(platform::running_program_dir().has_value());
  fs::path ffprobe = write_script(tmp / "fake" / "ffprobe", "exit 0");
  write_script(bin1 / "exiftool", "exit 0");
  const ToolSearchContext search = process_tool_search_context(test::environment_of(
      {{"PATH", path_var}, {"QUILLET_FFPROBE_PATH", ffprobe.string()}, {"QUILLET_EXIFTOOL_PATH", "  "}}));
  EXPECT_EQ(locate_tool(kFfprobeFileName, kFfprobePathVar, search), ffprobe);
  EXPECT_EQ(locate_tool(kExiftoolFileName, kExiftoolPathVar, search), bin1 / "exiftool");
  ToolStatus status = tool_status(search);
  EXPECT_FALSE(status.ffmpeg_available);
  EXPECT_TRUE(status.ffprobe_available);
  EXPECT_TRUE(status.exiftool_available);
  // A tool that appears later is found by the next call: nothing is remembered.
  write_script(bin2 / "ffmpeg", "exit 0");
  EXPECT_TRUE(tool_status(search).ffmpeg_available);
}

// ---- Running ----

class RunToolTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path script(const std::string& body) {
    static int n = 0;
    return write_script(tmp / ("tool" + std::to_string(++n)), body);
  }
};

// A run that nothing stops.
Result<ToolOutput> run_to_end(const fs::path& program, const std::vector<std::string>& args) {
  return run_tool(program, args, std::stop_token(), "cancelled");
}

TEST_F(RunToolTest, OutputsStatusAndArguments) {
  fs::path tool = script("printf '[%s]' \"$@\"; printf 'warn' >&2; exit 3");
  auto out = run_to_end(tool, {"a b", "", "-x=\"q\"", "$PATH"});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->stdout_bytes, "[a b][][-x=\"q\"][$PATH]");
  EXPECT_EQ(out->stderr_bytes, "warn");
  EXPECT_EQ(out->status, 3);  // a failing tool is not an error here
}

// A tool that a signal ends, here by a write past the file-size limit, is an
// error naming the signal whatever it printed. ExifTool's options start it with
// that signal ignored (this process ignores it, as the program does): the write
// fails and the tool tells it itself.
TEST_F(RunToolTest, AToolThatASignalEndsIsToolFailedNamingTheSignal) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  fs::path tool = script("echo partial; ulimit -f 1; exec head -c 65536 /dev/zero > '" + (tmp / "out").string() + "'");
  auto killed = run_to_end(tool, {});
  auto told = run_tool(tool, {}, std::stop_token(), "cancelled", kExiftoolRunOptions);
  ::sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_FALSE(killed.ok());
  EXPECT_EQ(killed.error(), "quillet:toolFailed|" + tool.string() + ": ended by signal 25 (File size limit exceeded)");
  ASSERT_TRUE(told.ok()) << told.error();
  EXPECT_EQ(told->status, 1);
  EXPECT_NE(told->stderr_bytes.find("File too large"), std::string::npos) << told->stderr_bytes;

  auto crashed = run_to_end(script("kill -SEGV $$"), {});
  ASSERT_FALSE(crashed.ok());
  EXPECT_TRUE(crashed.error().ends_with(": ended by signal 11 (Segmentation fault)")) << crashed.error();
}

TEST_F(RunToolTest, BinaryOutputIsKeptUndecoded) {
  fs::path tool = script("printf 'a\\000b\\377'");
  auto out = run_to_end(tool, {});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->stdout_bytes, std::string("a\0b\xFF", 4));
}

TEST_F(RunToolTest, MissingOrUnrunnableProgramGivesToolLaunch) {
  fs::path plain = tmp / "plain";
  std::ofstream(plain) << "data";
  auto missing = run_to_end(tmp / "no-such-tool", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "quillet:toolLaunch|" + (tmp / "no-such-tool").string() +
                                 ": No such file or directory (os error 2)");
  auto denied = run_to_end(plain, {});
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error(),
            "quillet:toolLaunch|" + plain.string() + ": Permission denied (os error 13)");
}

TEST_F(RunToolTest, StandardInputIsEmpty) {
  // Give this process a standard input that never ends: a child that inherited
  // it would wait forever; one reading /dev/null ends at once.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "leak", 4), 4);  // what an inheriting child would echo
  int saved = ::dup(0);
  ::dup2(fds[0], 0);
  std::stop_source guard;
  std::thread watchdog([&, stop = guard.get_token()] {
    for (int i = 0; i < 500 && !stop.stop_requested(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::close(fds[1]);  // unblocks a wrongly inherited stdin after 5 s at worst
  });
  auto run = run_to_end("/bin/cat", {});
  guard.request_stop();
  watchdog.join();
  ::dup2(saved, 0);
  ::close(saved);
  ::close(fds[0]);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->status, 0);
  EXPECT_EQ(run->stdout_bytes, "");
}

TEST_F(RunToolTest, MegabytesOnStandardErrorDoNotStall) {
  // stderr far beyond a pipe's buffer, with stdout open and written last.
  fs::path tool = script("head -c 8000000 /dev/zero >&2; echo done");
  auto out = run_to_end(tool, {});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->stdout_bytes, "done\n");
  EXPECT_EQ(out->stderr_bytes.size(), 8000000u);
}

TEST_F(RunToolTest, RealFfmpegIfInstalled) {
  if (!fs::exists("/usr/bin/ffmpeg")) QUILLET_SKIP_MISSING("ffmpeg not installed");
  auto out = run_to_end("/usr/bin/ffmpeg", {"-hide_banner", "-version"});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->status, 0);
  EXPECT_EQ(out->stdout_bytes.rfind("ffmpeg version", 0), 0u);
}

// ---- Cancelling ----

class LaunchCancelTest : public RunToolTest {
 protected:
  // A tool that starts a long-running child of its own and records both pids.
  fs::path long_tool() {
    return script("echo $$ > '" + (tmp / "pids").string() + "'; sleep 60 & echo $! >> '" +
                  (tmp / "pids").string() + "'; printf started; wait");
  }
  std::vector<pid_t> recorded_pids() {
    std::ifstream in(tmp / "pids");
    std::vector<pid_t> out;
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }
  void wait_until_started() {
    for (int i = 0; i < 500 && recorded_pids().size() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(recorded_pids().size(), 2u);
  }
};

TEST_F(LaunchCancelTest, StopRequestKillsTheToolAndWhatItStarted) {
  fs::path tool = long_tool();
  std::stop_source source;
  std::chrono::steady_clock::time_point asked;
  std::thread canceller([&] {
    wait_until_started();
    asked = std::chrono::steady_clock::now();
    source.request_stop();
  });
  auto out = run_tool(tool, {}, source.get_token(), "quillet:automationPreparationCancelled");
  auto returned = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "quillet:automationPreparationCancelled");
  // The tool would have run a minute; a generous bound still shows it was stopped.
  EXPECT_LT(returned - asked, std::chrono::seconds(2));
  for (pid_t pid : recorded_pids()) EXPECT_TRUE(test::process_gone(pid)) << pid;
}

TEST_F(LaunchCancelTest, StopEndsTheWaitForOutputsThatWhatTheToolLeftHoldsOpen) {
  // The tool ends at once; the child it leaves behind keeps its standard output
  // open, so the outputs would not close for half a minute.
  fs::path tool = script("sleep 30 & echo $! > '" + (tmp / "pids").string() + "'; echo $$ >> '" +
                         (tmp / "pids").string() + "'; printf started");
  std::stop_source source;
  std::chrono::steady_clock::time_point asked;
  std::thread canceller([&] {
    wait_until_started();
    if (!test::process_gone(recorded_pids().back())) ADD_FAILURE() << "the tool did not end";
    asked = std::chrono::steady_clock::now();
    source.request_stop();
  });
  auto out = run_tool(tool, {}, source.get_token(), "stopped by user");
  auto returned = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "stopped by user");
  EXPECT_LT(returned - asked, std::chrono::seconds(2));
  for (pid_t pid : recorded_pids()) EXPECT_TRUE(test::process_gone(pid)) << pid;
}

TEST_F(LaunchCancelTest, CancelledBeforeTheStartRunsNothing) {
  fs::path marker = tmp / "ran";
  fs::path tool = script("touch '" + marker.string() + "'");
  std::stop_source source;
  source.request_stop();
  EXPECT_EQ(run_tool(tool, {}, source.get_token(), "cancelled").error(), "cancelled");
  // Cancelling also wins over a missing program: nothing is started or looked at.
  EXPECT_EQ(run_tool(tmp / "missing", {}, source.get_token(), "cancelled").error(), "cancelled");
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace quillet
