#include "lib/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ios>
#include <set>

#include "lib/text.h"

namespace quillet {
namespace {

TEST(CodedError, FormsAndReading) {
  EXPECT_EQ(coded_error(err::dbOpen, "disk full"), "quillet:dbOpen|disk full");
  EXPECT_EQ(coded_error(err::dbOpen, ""), "quillet:dbOpen|");
  EXPECT_EQ(coded_error_code_only(err::toolLaunch), "quillet:toolLaunch");

  std::string with_bars = coded_error(err::cloud_telemetry_event_invalid, "x|y:z");
  EXPECT_EQ(coded_error_code(with_bars), "cloud.telemetry_event_invalid");
  EXPECT_EQ(coded_error_detail(with_bars), "x|y:z");
  EXPECT_EQ(coded_error_code("quillet:toolLaunch"), "toolLaunch");
  EXPECT_EQ(coded_error_code("plain text"), "");

  Error bare = fail_bare(err::connector_cancelled);
  EXPECT_EQ(bare.text, "connector_cancelled");
  EXPECT_EQ(coded_error_code(bare.text), "");
  EXPECT_EQ(fail_code_only(err::toolLaunch).text, "quillet:toolLaunch");
  // A bare code with a detail keeps its ": " separator and stays uncoded.
  Error detailed = fail_bare(err::cloud_http_client, "no route: host");
  EXPECT_EQ(detailed.text, "cloud.http_client: no route: host");
  EXPECT_EQ(coded_error_code(detailed.text), "");
  EXPECT_EQ(bare_error(err::cloud_connector_incompatible, ""), "cloud.connector_incompatible: ");
}

TEST(CodedError, OsErrorDetail) {
  std::string e = coded_error_io(err::settingsRead, 5);
  EXPECT_EQ(e.rfind("quillet:settingsRead|", 0), 0u);
  EXPECT_TRUE(e.ends_with(" (os error 5)")) << e;
  EXPECT_EQ(io_error_to_string(2), "No such file or directory (os error 2)");
}

TEST(CodedError, PathDetailIsLossy) {
  std::filesystem::path p(std::string("/tmp/a\xff" "b"));
  EXPECT_EQ(coded_error_str(err::fileMissing, p), "quillet:fileMissing|/tmp/a\xEF\xBF\xBD" "b");
}

// The errno and the error_code forms give one text: the lossy path, then the system's.
TEST(PathErrorText, PathThenSystemText) {
  std::filesystem::path p(std::string("/tmp/a\xff" "b"));
  const std::string expected = "/tmp/a\xEF\xBF\xBD" "b: No such file or directory (os error 2)";
  EXPECT_EQ(path_error_text(p, ENOENT), expected);
  EXPECT_EQ(path_error_text(p, std::make_error_code(std::errc::no_such_file_or_directory)), expected);
  EXPECT_EQ(path_error_text(p, std::error_code(ENOENT, std::system_category())), expected);
  // Errors of other categories keep their own message.
  EXPECT_EQ(path_error_text("x", std::make_error_code(std::io_errc::stream)),
            "x: " + std::make_error_code(std::io_errc::stream).message());
  // A text the system gave is kept as it stands: nothing is added after it.
  EXPECT_EQ(path_error_text(p, std::string_view("Permission denied")), "/tmp/a\xEF\xBF\xBD" "b: Permission denied");
}

TEST(CodedError, TableHasNoDuplicateOrMalformedCode) {
  std::set<std::string_view> seen;
  for (ErrorCode code : all_error_codes()) {
    EXPECT_TRUE(seen.insert(code.text()).second) << "duplicate code " << code.text();
    EXPECT_FALSE(code.text().empty());
    // A bar or the prefix inside a code would make coded_error_code read it back wrong.
    EXPECT_EQ(code.text().find_first_of("|: "), std::string_view::npos) << code.text();
  }
  EXPECT_GE(seen.size(), 100u);
}

TEST(Utf8, LossyReplacesIllFormedSequences) {
  struct Case { std::string in, out; };
  for (const Case& c : std::vector<Case>{
           {"plain", "plain"},
           {"\xC3\xA9", "\xC3\xA9"},
           {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
           {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
           {"a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},                // truncated
           {"x\xFFy\xC3\xA9\x80z", "x\xEF\xBF\xBDy\xC3\xA9\xEF\xBF\xBDz"},  // runs between bad bytes
       }) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

}  // namespace
}  // namespace quillet
