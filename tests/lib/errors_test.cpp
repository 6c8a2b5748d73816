#include "lib/errors.h"

#include <gtest/gtest.h>

#include "lib/text.h"

namespace quillet {
namespace {

TEST(CodedError, FormsAndReading) {
  EXPECT_EQ(coded_error("dbOpen", "disk full"), "quillet:dbOpen|disk full");
  EXPECT_EQ(coded_error("dbOpen", ""), "quillet:dbOpen|");
  EXPECT_EQ(coded_error("", "x"), "quillet:|x");
  EXPECT_EQ(coded_error_code_only("toolLaunch"), "quillet:toolLaunch");
  EXPECT_EQ(coded_error_strip_prefix("relocate"), "quillet:relocate|prefix not found");

  std::string with_bars = coded_error("a.b", "x|y:z");
  EXPECT_EQ(coded_error_code(with_bars), "a.b");
  EXPECT_EQ(coded_error_detail(with_bars), "x|y:z");
  EXPECT_EQ(coded_error_code("quillet:toolLaunch"), "toolLaunch");
  EXPECT_EQ(coded_error_code("plain text"), "");
}

TEST(CodedError, OsErrorDetail) {
  std::string e = coded_error_io("io", 5);
  EXPECT_EQ(e.rfind("quillet:io|", 0), 0u);
  EXPECT_TRUE(e.ends_with(" (os error 5)")) << e;
  EXPECT_EQ(io_error_to_string(2), "No such file or directory (os error 2)");
}

TEST(CodedError, PathDetailIsLossy) {
  std::filesystem::path p(std::string("/tmp/a\xff" "b"));
  EXPECT_EQ(coded_error_str("x", p), "quillet:x|/tmp/a\xEF\xBF\xBD" "b");
}

TEST(Utf8, LossyReplacesIllFormedSequences) {
  struct Case { std::string in, out; };
  for (const Case& c : std::vector<Case>{
           {"plain", "plain"},
           {"\xC3\xA9", "\xC3\xA9"},
           {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
           {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
           {"a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},                // truncated
       }) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

}  // namespace
}  // namespace quillet
