// The CSV export commands as the front end calls them, over a real catalog.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "commands/command_test_support.h"
#include "db/repository/common_metadata.h"
#include "lib/json/value.h"
#include "lib/text.h"
#include "sidecars/quillet_sidecar/sidecar_test_support.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using sidecars::quillet_sidecar::testing::kIdA;
using sidecars::quillet_sidecar::testing::ok;

// Both tests store one asset through commit_a, pass the command its arguments as JSON text, and
// check the answer as well as the exact bytes of the CSV file.
class CsvExportCommandsTest : public quillet::testing::CommandFixture<sidecars::quillet_sidecar::testing::SidecarFixture> {
 protected:
  // The values exercise the CSV quoting: the title holds a comma and double quotes, the two
  // keywords get joined by a comma, and the description needs no quotes at all.
  void commit_a() {
    add_file(kIdA, "a.jpg");
    ok(db::write_committed_metadata(db_, models::AssetMetadata{kIdA, "Sun, \"sea\"", "Calm", {"sun", "sea"}},
                                    revision_));
  }
  // The path is put into the JSON as it is, so it must hold nothing JSON wants escaped, such as a
  // backslash or a double quote.
  std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }
};

TEST_F(CsvExportCommandsTest, ExportsWithTheDefaultProfile) {
  commit_a();
  const fs::path path = dir_ / "o.csv";
  // The target exists beforehand, so the comparison below also shows that an export replaces a
  // file and does not append to it.
  test::write_text(path, "older and longer content that must not survive\n");
  json::Value answer = ok_value(call("export_metadata_csv", std::string(R"({"assetIds":[")") + kIdA +
                                                                R"("],"path":)" + quoted(path) + R"(,"profile":null})"));
  EXPECT_EQ(answer.as_u64(), 1u);
  // The title is wrapped in quotes and its inner quotes are doubled, Calm stays bare, and the
  // joined keywords are quoted because their separator is also the delimiter.
  EXPECT_EQ(test::read_text(path), std::string("assetId,fileName,title,description,keywords\n") + kIdA +
                                       ",a.jpg,\"Sun, \"\"sea\"\"\",Calm,\"sun,sea\"\n");

  // This profile has an empty column list, and it is refused even though there is no asset to
  // export.
  EXPECT_EQ(error_of(call("export_metadata_csv",
                          std::string(R"({"assetIds":[],"path":)") + quoted(path) + R"(,"profile":{"id":"x","name":"x",)"
                              R"("columns":[],"keywordSeparator":",","delimiter":",","includeHeader":true,)"
                              R"("builtIn":false}})")),
            "quillet:definitionsInvalid");
}

TEST_F(CsvExportCommandsTest, BatchAnswersTheCountAndTheFiles) {
  commit_a();
  const auto now = std::chrono::system_clock::now();
  // The clock stands still during the call. Only the end of the file name is checked below, so the
  // instant itself does not matter.
  services().clock().set([now] { return now; });
  json::Value answer = ok_value(call("export_metadata_csv_batch",
                                     std::string(R"({"assetIds":[")") + kIdA + R"("],"directory":)" + quoted(dir_.path()) +
                                         R"(,"profiles":[{"id":"p","name":"Mine","columns":[{"field":"title",)"
                                         R"("header":"T"}],"keywordSeparator":",","includeHeader":false}]})"));
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(answer.find("assetCount")->as_u64(), 1u);
  const json::Value* files = answer.find("files");
  ASSERT_TRUE(files && files->is_array());
  // Stops the test here if the list is empty, before its first element is read.
  ASSERT_EQ(files->as_array().size(), 1u);
  const std::string file = files->as_array()[0].as_string();
  EXPECT_TRUE(file.ends_with("-mine.csv")) << file;
  // The profile turns the header off, so its column heading T does not appear and the file is the
  // one title row.
  EXPECT_EQ(test::read_text(file), "\"Sun, \"\"sea\"\"\"\n");
}

}  // namespace
}  // namespace quillet
