/*
 * Checks how a Node program is chosen and its version judged, using small shell scripts in place
 * of Node. The version parser is tested on bare strings; resolve_node is tested through a search
 * context whose environment and program folder point into a temporary tree. Each test places
 * scripts with fake_node and then builds the context that leads to them.
 */
#include "runner/automation_runner/node_runtime.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/temp_dir.h"

namespace quillet::runner::automation_runner {
namespace {

namespace fs = std::filesystem;

// Surrounding blanks, leading v's and a plus sign are dropped, and what stands before the first
// dot must then be a number as a whole, so "20a" gives nothing. 4294967296 is 2^32, one more than
// 32 bits can hold.
TEST(NodeMajorVersion, ReadsTheMajorOfVersionOutputs) {
  struct Case { std::string_view output; std::optional<std::uint32_t> major; };
  for (const Case& c : std::vector<Case>{
           {"v20.11.1\n", 20},
           {"v19.9.0", 19},
           {"21", 21},
           {"vv22.0.0", 22},
           {"  v+23.1.0 \r\n", 23},
           {"", std::nullopt},
           {"v", std::nullopt},
           {"vx.1", std::nullopt},
           {"v20a.1", std::nullopt},
           {"v-20.1", std::nullopt},
           {"v4294967296.0", std::nullopt},  // beyond 32 bits
       }) {
    EXPECT_EQ(node_major_version(c.output), c.major) << c.output;
  }
}

class ResolveNodeTest : public ::testing::Test {
 protected:
  // Must stay the first member, since prog and bin are built from it.
  test::TempDir tmp;
  fs::path prog = tmp / "prog";
  fs::path bin = tmp / "bin";

  fs::path fake_node(const fs::path& path, std::string_view body) {
    // The stream in the next line is a temporary, so the script is written and closed before it is
    // made executable and run.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  ToolSearchContext context(std::map<std::string, std::string> env = {}) {
    // emplace keeps a PATH the caller has given. Otherwise PATH holds only `bin`, so a Node
    // installed on the machine is not picked up from it.
    env.emplace("PATH", bin.string());
    ToolSearchContext c;
    // Takes a copy of the map, because the function is called after context() has returned.
    c.get_env = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    c.program_dir = prog;
    return c;
  }
};

// The error carries the trimmed output after the bar, empty when the script prints nothing. A
// script that prints v22.1.0 but exits with 3 is refused as well, so the version alone is not
// enough.
TEST_F(ResolveNodeTest, AcceptsTwentyAndNewerRefusesTheRest) {
  struct Case { std::string body; std::string error; };
  for (const Case& c : std::vector<Case>{
           {"echo v20.11.1", ""},
           {"echo 21", ""},
           {"echo v19.9.0", "quillet:automationNodeTooOld|v19.9.0"},
           {"echo v18.19.0", "quillet:automationNodeTooOld|v18.19.0"},
           {"echo ' v22.1.0 '; exit 3", "quillet:automationNodeTooOld|v22.1.0"},
           {"true", "quillet:automationNodeTooOld|"},
       }) {
    fs::path node = fake_node(tmp / "override" / "node", c.body);
    auto found = resolve_node(context({{"QUILLET_NODE_PATH", node.string()}}), std::stop_token());
    if (c.error.empty()) {
      ASSERT_TRUE(found.ok()) << c.body << ": " << found.error();
      EXPECT_EQ(*found, node);
    } else {
      ASSERT_FALSE(found.ok()) << c.body;
      EXPECT_EQ(found.error(), c.error);
    }
  }
}

// Takes the candidates away one by one, which shows their order: the override, the bundled Node,
// then PATH.
TEST_F(ResolveNodeTest, OnlyTheFirstExistingCandidateIsTried) {
  fake_node(bin / "node", "echo v22.0.0");
  // An override naming nothing does not fall back, even to a good Node on PATH.
  auto missing = resolve_node(context({{"QUILLET_NODE_PATH", (tmp / "none").string()}}), std::stop_token());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "quillet:automationNodeMissing");

  // An old bundled Node is reported, not skipped for the one on PATH.
  fake_node(prog / "automation-runtime/node/node", "echo v18.0.0");
  // An empty override counts as not set; otherwise this would report a missing Node as above.
  auto old = resolve_node(context({{"QUILLET_NODE_PATH", ""}}), std::stop_token());
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error(), "quillet:automationNodeTooOld|v18.0.0");

  fs::remove(prog / "automation-runtime/node/node");
  auto on_path = resolve_node(context(), std::stop_token());
  ASSERT_TRUE(on_path.ok()) << on_path.error();
  EXPECT_EQ(*on_path, bin / "node");

  fs::remove(bin / "node");
  auto none = resolve_node(context(), std::stop_token());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "quillet:automationNodeMissing");
}

// The file exists but has no execute permission. The error therefore has a reason with the path
// after the bar, where a Node that was not found gives the bare code.
TEST_F(ResolveNodeTest, ACandidateThatCannotRunIsMissingWithTheReason) {
  fs::path node = tmp / "plain" / "node";
  fs::create_directories(node.parent_path());
  std::ofstream(node) << "not a program\n";
  ::chmod(node.c_str(), 0644);
  auto found = resolve_node(context({{"QUILLET_NODE_PATH", node.string()}}), std::stop_token());
  ASSERT_FALSE(found.ok());
  EXPECT_TRUE(found.error().starts_with("quillet:automationNodeMissing|")) << found.error();
  EXPECT_NE(found.error().find(node.string()), std::string::npos) << found.error();
}

}  // namespace
}  // namespace quillet::runner::automation_runner
