// The readiness rule commands as the front end calls them.

#include <gtest/gtest.h>

#include <string>

#include "commands/command_test_support.h"
#include "db/repository/metadata/committed.h"
#include "db/repository/metadata/metadata_test_support.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

class RuleCommandsTest : public quillet::testing::CommandFixture<MetadataFixture> {
 protected:
  // The two assets are built to differ: a1 has a title, a description and three keywords and
  // passes the built-in check, while a2 has an empty description and one keyword and fails it.
  // Changing either row changes the states expected below.
  void SetUp() override {
    CommandFixture::SetUp();
    add_asset("a1");
    add_asset("a2");
    CommittedKeywordsRevision revision;
    ASSERT_TRUE(write_committed_metadata(db_, meta("a1", "Red apple", "Fresh fruit", {"apple", "fruit", "red"}),
                                         revision).ok());
    ASSERT_TRUE(write_committed_metadata(db_, meta("a2", "Pear", "", {"pear"}), revision).ok());
  }
};

TEST_F(RuleCommandsTest, PreviewAnswersEachAssetsStateAndTheRule) {
  // For a1 the title has 9 characters and there are 3 keywords, so both groups hold; a2 has 1
  // keyword and fails the second. The rule has no quotes or backslashes, so it can be pasted into
  // the JSON unescaped.
  const std::string rule = R"({0 < len(meta.title) <= 200} {len(meta.keywords) == 3.0})";
  // An id without an asset still gets its entry, in request order, with the state "empty".
  EXPECT_EQ(*call("preview_readiness_rule", R"({"assetIds":["a1","a2","nope"],"rule":")" + rule + R"("})"),
            R"([{"assetId":"a1","readiness":"ok","readinessRule":")" + rule +
                R"("},{"assetId":"a2","readiness":"error","readinessRule":")" + rule +
                R"("},{"assetId":"nope","readiness":"empty","readinessRule":")" + rule + R"("}])");
  EXPECT_EQ(*call("preview_readiness_rule", R"({"assetIds":["a1"],"rule":"{META.mature}"})"),
            R"([{"assetId":"a1","readiness":"error","readinessRule":"{META.mature}"}])");
  // A blank preview is no rule: the built-in check, echoed as null.
  for (const char* blank : {R"(null)", R"("  ")"})
    EXPECT_EQ(*call("preview_readiness_rule", std::string(R"({"assetIds":["a1","a2"],"rule":)") + blank + "}"),
              R"([{"assetId":"a1","readiness":"ok","readinessRule":null},)"
              R"({"assetId":"a2","readiness":"error","readinessRule":null}])");
}

TEST_F(RuleCommandsTest, PreviewTakesAtMostTwentyThousandIds) {
  // Distinct ids, with a comma before each one but the first: ids(2) lists "id0" and "id1".
  auto ids = [](int n) {
    std::string args = R"({"rule":null,"assetIds":[)";
    for (int i = 0; i < n; ++i) args += (i ? ",\"id" : "\"id") + std::to_string(i) + "\"";
    return args + "]}";
  };
  // The limit is inclusive: 20001 ids are refused whole, 20000 get one entry each although none
  // names a stored asset.
  EXPECT_EQ(error_of(call("preview_readiness_rule", ids(20001))), "readiness_preview_too_large");
  EXPECT_EQ(ok_value(call("preview_readiness_rule", ids(20000))).as_array().size(), 20000u);
}

TEST_F(RuleCommandsTest, StoredRuleRoundTripAndStates) {
  EXPECT_EQ(*call("get_rule_settings"), R"({"readiness":null})");
  // Without a stored rule the states are those of the built-in check.
  const std::string ids = R"({"assetIds":["a1","a2"]})";
  EXPECT_EQ(*call("get_asset_rule_states", ids),
            R"([{"assetId":"a1","readiness":"ok","readinessRule":null},)"
            R"({"assetId":"a2","readiness":"error","readinessRule":null}])");

  // The outer spaces are gone when the rule is read back.
  EXPECT_EQ(*call("save_rule_settings", R"({"rules":{"readiness":" {len(meta.keywords) > 0} "}})"), "null");
  EXPECT_EQ(*call("get_rule_settings"), R"({"readiness":"{len(meta.keywords) > 0}"})");
  // The stored rule replaces the built-in check: a2 now passes, since 1 > 0.
  EXPECT_EQ(*call("get_asset_rule_states", ids),
            R"([{"assetId":"a1","readiness":"ok","readinessRule":"{len(meta.keywords) > 0}"},)"
            R"({"assetId":"a2","readiness":"ok","readinessRule":"{len(meta.keywords) > 0}"}])");

  // A missing member, a null and the positional array form each clear the stored rule.
  for (const char* rules : {R"({})", R"({"readiness":null})", R"([null])"}) {
    ASSERT_EQ(*call("save_rule_settings", std::string(R"({"rules":)") + rules + "}"), "null");
    EXPECT_EQ(*call("get_rule_settings"), R"({"readiness":null})") << rules;
    // Stores a rule again, so that the next form has something to clear.
    ASSERT_EQ(*call("save_rule_settings", R"({"rules":{"readiness":"x"}})"), "null");
  }
  EXPECT_FALSE(call("save_rule_settings", R"({"rules":{"readiness":5}})").ok());
}

}  // namespace
}  // namespace quillet::db
