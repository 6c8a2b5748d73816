// Drives the real quillet binary over its standard streams.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "lib/json/parse.h"
#include "support/build_paths.h"
#include "support/child.h"

namespace quillet {
namespace {

using testing::Child;
using testing::TempDir;

// The profile directory reaches the program through the environment, not the command line, so
// `args` stays free for switches. The path has to be absolute, otherwise start-up fails.
Child start_quillet(const std::filesystem::path& profile, std::vector<std::string> args = {}) {
  return Child(QUILLET_BINARY, args, {{"QUILLET_DATA_DIR", profile.string()}});
}

// One process serves the whole test: first single calls whose replies are read one by one, then a
// burst that is cut off by the end of input. The single replies must all be read before the burst,
// or they would be counted among its ids.
TEST(EndToEnd, ServesRequestsAndEndsWithInput) {
  TempDir dir;
  Child q = start_quillet(dir.path() / "profile");
  ASSERT_TRUE(q.started());

  q.send(R"({"id":1,"cmd":"get_app_info"})");
  auto info_line = q.line();
  ASSERT_TRUE(info_line);
  auto info = json::parse_json_value(*info_line);
  ASSERT_TRUE(info) << *info_line;
  const json::Value* ok = info->find("ok");
  ASSERT_TRUE(ok && ok->is_object()) << *info_line;
  std::vector<std::string> keys;
  for (const auto& [k, v] : ok->as_object()) keys.push_back(k);
  // Comparing vectors checks the order of the members as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "buildId", "platform", "arch", "dataDir"}));
  EXPECT_EQ(ok->find("platform")->as_string(), "linux");
  EXPECT_EQ(ok->find("dataDir")->as_string(), (dir.path() / "profile").string());
  EXPECT_EQ(ok->find("buildId")->as_string().size(), 12u);

  q.send(R"({"id":"t","cmd":"tool_status","args":{}})");
  auto tools = q.line();
  ASSERT_TRUE(tools);
  // Only the beginning is fixed; the value after it depends on whether the machine has the tool.
  EXPECT_EQ(tools->rfind(R"({"id":"t","ok":{"ffmpegAvailable":)", 0), 0u) << *tools;

  q.send(R"({"id":2,"cmd":"open_lin"})");
  EXPECT_EQ(q.line().value_or(""), R"({"id":2,"err":"Command open_lin not found"})");
  q.send("garbage");
  EXPECT_EQ(q.line().value_or("").rfind(R"({"id":null,"err":"invalid request: )", 0), 0u);

  // Ids run from 100 to 299, apart from those used above.
  constexpr int kCalls = 200;
  // Synchronous and blocking-pool calls mixed; input ends while many are in flight.
  for (int i = 0; i < kCalls; ++i)
    q.send(fmt::format(R"({{"id":{},"cmd":"{}"}})", 100 + i, i % 2 ? "load_settings" : "get_app_info"));
  // Closed before a single burst reply is read: the program still owes all 200 answers and may
  // exit with 0 only after giving them.
  q.close_stdin();
  std::set<uint64_t> ids;
  for (int i = 0; i < kCalls; ++i) {
    auto l = q.line();
    ASSERT_TRUE(l);
    auto v = json::parse_json_value(*l);
    ASSERT_TRUE(v && v->find("id"));
    EXPECT_TRUE(v->find("ok")) << l->substr(0, 200);
    EXPECT_TRUE(ids.insert(v->find("id")->as_u64()).second);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCalls));
  EXPECT_EQ(q.wait(), 0);
}

// A front end bursting writes: every create succeeds although the program runs on one
// core and its writers all want the catalog at once.
TEST(EndToEnd, BurstOfCatalogWritesAllSucceedOnOneCore) {
  TempDir dir;
  // taskset pins itself to CPU 0 and then replaces itself with the program, so the pipes and the
  // exit code belong to quillet.
  Child q("/usr/bin/taskset", {"-c", "0", QUILLET_BINARY}, {{"QUILLET_DATA_DIR", (dir.path() / "profile").string()}});
  ASSERT_TRUE(q.started());
  // With i % 50 there are fifty titles used ten times each, so calls 3 and 53 both ask for "Burst
  // 3" and must still get different names.
  constexpr int kCalls = 500;
  for (int i = 0; i < kCalls; ++i)
    q.send(fmt::format(R"({{"id":{},"cmd":"create_collection","args":{{"title":"Burst {}"}}}})", i, i % 50));
  std::set<std::string> names;
  for (int i = 0; i < kCalls; ++i) {
    // The wait is generous because the replies may queue behind hundreds of writes on one core.
    auto l = q.line(std::chrono::seconds(120));
    ASSERT_TRUE(l) << "reply " << i << " missing";
    auto v = json::parse_json_value(*l);
    ASSERT_TRUE(v && v->find("ok")) << l->substr(0, 300);
    names.insert(v->find("ok")->find("name")->as_string());
  }
  // Titles repeat, names never do.
  EXPECT_EQ(names.size(), static_cast<size_t>(kCalls));
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

TEST(EndToEnd, BlockingCommandsArgumentsAndTheProfile) {
  TempDir dir;
  Child q = start_quillet(dir.path() / "profile");
  q.send(R"({"id":1,"cmd":"add_recent_folder","args":{}})");
  EXPECT_EQ(q.line().value_or(""),
            R"({"id":1,"err":"invalid args `folder` for command `add_recent_folder`: command add_recent_folder missing required key folder"})");
  std::filesystem::create_directories(dir.path() / "photos");
  const std::string folder = (dir.path() / "photos").string();
  // Built by plain concatenation, which works as long as the temporary path holds nothing that
  // JSON would escape. The closing bracket makes it match only a list with this folder as its sole
  // entry.
  const std::string recent = R"("recentFolders":[")" + folder + R"("])";
  q.send(R"({"id":2,"cmd":"add_recent_folder","args":{"folder":")" + folder + R"("}})");
  auto added = q.line();
  ASSERT_TRUE(added);
  EXPECT_NE(added->find(recent), std::string::npos) << *added;
  // Asks through a second command, so the folder must have been stored and not just echoed by the
  // call that added it.
  q.send(R"({"id":3,"cmd":"load_settings"})");
  auto loaded = q.line();
  ASSERT_TRUE(loaded);
  EXPECT_NE(loaded->find(recent), std::string::npos) << loaded->substr(0, 300);
  q.send(R"({"id":4,"cmd":"default_trademark_words"})");
  auto words = json::parse_json_value(q.line().value_or(""));
  ASSERT_TRUE(words && words->find("ok"));
  // Tied to the size of the built-in word list; adding or removing a word means changing this
  // number.
  EXPECT_EQ(words->find("ok")->as_array().size(), 203u);
  q.close_stdin();
  // Waiting for the exit first means that the files checked below are what the finished process
  // left behind.
  EXPECT_EQ(q.wait(), 0);
  // Set-up opened the profile: the catalog and the settings are on disk.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "profile" / "data" / "quillet.db"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "profile" / "settings.json"));
}

TEST(EndToEnd, ProfileMaintenanceModes) {
  TempDir dir;
  {
    // No data directory is set in the environment here; the path comes from the argument alone.
    Child check(QUILLET_BINARY, {"--check-profile", (dir.path() / "p").string()}, {});
    EXPECT_EQ(check.wait(), 0);
    auto out = json::parse_json_value(check.line().value_or(""));
    EXPECT_TRUE(out && out->is_object());
    // The check must not leave a lock file in the profile it looked at.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "p" / ".profile.lock"));
  }
  {
    // A relative path ends with code 1, nothing on standard output and a JSON object with an
    // `error` member on standard error.
    Child rel(QUILLET_BINARY, {"--check-profile", "relative/p"}, {});
    EXPECT_EQ(rel.wait(), 1);
    EXPECT_FALSE(rel.line(std::chrono::milliseconds(50)));
    auto err = json::parse_json_value(rel.err_line().value_or(""));
    ASSERT_TRUE(err && err->find("error"));
  }
  {
    // Not a maintenance mode: the application starts, and ends with its input.
    Child caps(QUILLET_BINARY, {"--CHECK-PROFILE", (dir.path() / "p").string()},
               {{"QUILLET_DATA_DIR", (dir.path() / "app").string()}});
    // The upper-case switch is not recognised, so without this the process would go on waiting for
    // requests.
    caps.close_stdin();
    EXPECT_EQ(caps.wait(), 0);
    EXPECT_FALSE(caps.line(std::chrono::milliseconds(50)));
  }
}

TEST(EndToEnd, RelativeDataDirIsFatal) {
  Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", "relative/profile"}});
  // Differs from the code 1 of a failed maintenance mode, and here the message is searched for as
  // text, not parsed as JSON.
  EXPECT_EQ(q.wait(), 101);
  auto err = q.err_line();
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("QUILLET_DATA_DIR must be absolute"), std::string::npos) << *err;
}

TEST(EndToEnd, SecondInstanceOnOneProfileSignalsTheFirst) {
  TempDir dir;
  Child first = start_quillet(dir.path() / "p");
  // The first instance answers once it is set up, so it owns the focus socket by then.
  first.send(R"({"id":1,"cmd":"get_app_info"})");
  ASSERT_TRUE(first.line());

  Child second = start_quillet(dir.path() / "p");
  // Its input is never closed here, so the second process has to end by itself, successfully and
  // without a line on standard output.
  EXPECT_EQ(second.wait(), 0);
  EXPECT_FALSE(second.line(std::chrono::milliseconds(50)));

  // The effect shows in the first process: it reports on its standard error that it was asked to
  // come forward.
  auto focus = first.err_line();
  ASSERT_TRUE(focus);
  EXPECT_NE(focus->find("main window brought to the front"), std::string::npos) << *focus;

  // A different profile is not held by the first instance, which is still running, so this one
  // serves requests as usual.
  Child other = start_quillet(dir.path() / "q");
  other.send(R"({"id":1,"cmd":"get_app_info"})");
  EXPECT_TRUE(other.line());
  other.close_stdin();
  EXPECT_EQ(other.wait(), 0);
  first.close_stdin();
  EXPECT_EQ(first.wait(), 0);
}

}  // namespace
}  // namespace quillet
