// The definition settings and CSV profile commands as the front end calls them.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "commands/command_test_support.h"
#include "db/repository/definitions.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/value.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

// Looks commands up in the shell's table and runs their entry directly, so that the mode a command
// is registered with can be compared with the expected one. The save test then reads the stores
// back through pool(), because a refusal must leave both definition stores without the request's
// entries and a success must show the cleaned-up names. The export profile test checks the reply
// alone.
class DefinitionCommandsTest : public quillet::testing::CommandFixture<RepositoryFixture> {
 protected:
  // Runs the command's entry in this thread, checking how the shell schedules it.
  shell::Reply run(std::string_view name, shell::Mode mode, std::string_view args) {
    const shell::CommandSpec* spec = shell::find_command(name);
    EXPECT_NE(spec, nullptr) << name;
    // EXPECT_NE lets the function go on, and ASSERT_NE can't be used where a value is returned, so
    // the null case leaves here with an error.
    if (!spec) return Error{"no command"};
    EXPECT_EQ(spec->mode, mode) << name;
    return spec->run(*app_, *json::parse_json_value(args));
  }
  static std::string stock_json(const std::string& name) {
    return R"({"name":")" + name + R"(","title":")" + name +
           R"(","icon":null,"contributorLink":null,"hidden":false,"maxNumberKeywords":null,)"
           R"("maxNumberCharsInTitle":null,"maxNumberCharsInDesc":null,"metadataCheckRuleSetRaw":null,)"
           R"("additionalPropsValues":null})";
  }
  std::vector<std::string> user_stock_names() {
    std::vector<std::string> names;
    // Built-in stocks are skipped, so an empty result means the request stored none of its own.
    for (const auto& d : ok(get_stock_definitions(pool())))
      if (!d.built_in) names.push_back(d.name);
    return names;
  }
};

TEST_F(DefinitionCommandsTest, SaveNormalisesStoresOrRefusesWhole) {
  // Valid by itself, so its absence after the first save shows that one bad part refuses the whole
  // request.
  const std::string sets = R"([{"name":"s","title":"S","color":null}])";
  auto save = [&](const std::string& request) {
    return run("save_definition_settings", shell::Mode::awaited, R"({"request":)" + request + "}");
  };
  // Alpha and alpha differ in case alone and count as the same name; the error carries the second
  // spelling.
  EXPECT_EQ(error_of(save(R"({"stockDefinitions":[)" + stock_json("Alpha") + "," + stock_json("alpha") +
                          R"(],"metadataSetDefinitions":)" + sets + R"(,"rules":{"readiness":null}})")),
            "quillet:definitionsAliasConflict|alpha");
  EXPECT_TRUE(user_stock_names().empty());
  EXPECT_TRUE(ok(get_metadata_set_definitions(pool())).empty());

  // The positional form needs all three values.
  EXPECT_EQ(error_of(save("[[]," + sets + "]")).rfind("invalid args `request` for command `save_definition_settings`: ",
                                                      0),
            0u);

  // Positional order is stocks, metadata sets, rules. The blanks around Mine are trimmed before
  // storing, and the reply is a plain null.
  EXPECT_EQ(*save("[[" + stock_json(" Mine ") + "]," + sets + R"(,{"readiness":"{meta.mature}"}])"), "null");
  EXPECT_EQ(user_stock_names(), std::vector<std::string>{"Mine"});
  ASSERT_EQ(ok(get_metadata_set_definitions(pool())).size(), 1u);
  EXPECT_EQ(ok(load_rule_setting(pool(), "readiness")), "{meta.mature}");
}

TEST_F(DefinitionCommandsTest, DefaultCsvExportProfilesAnswersTheTwelveBuiltIns) {
  json::Value profiles = ok_value(run("default_csv_export_profiles", shell::Mode::sync, "{}"));
  ASSERT_TRUE(profiles.is_array());
  const json::Array& list = profiles.as_array();
  ASSERT_EQ(list.size(), 12u);
  EXPECT_EQ(list.front().find("id")->as_string(), "builtin-basic");
  EXPECT_EQ(list.back().find("id")->as_string(), "builtin-pond5");
  std::vector<std::string> without_header, semicolon;
  for (const json::Value& p : list) {
    EXPECT_TRUE(p.find("builtIn")->as_bool());
    if (!p.find("includeHeader")->as_bool()) without_header.push_back(p.find("id")->as_string());
    if (p.find("delimiter")->as_string() == ";") semicolon.push_back(p.find("id")->as_string());
  }
  EXPECT_EQ(without_header, std::vector<std::string>{"builtin-mplus"});
  EXPECT_EQ(semicolon, std::vector<std::string>{"builtin-freepik"});
  // Each Dreamstime category column carries the whole code map.
  const json::Value& category = list[9].find("columns")->as_array()[3];
  EXPECT_EQ(category.find("header")->as_string(), "Category 1");
  EXPECT_EQ(category.find("mappingValues")->as_object().size(), 91u);
}

}  // namespace
}  // namespace quillet::db
