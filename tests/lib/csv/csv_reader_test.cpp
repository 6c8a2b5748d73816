/*
 * Drives the CSV reader over small files written to a temporary folder and compares the records it
 * returns with literal expectations. The tests cover the dialect, header skipping, recovery after
 * a bad record and the error for a missing file. The last one sends generated records through the
 * CSV writer and reads them back, so it depends on both sides agreeing about quoting.
 */
#include "lib/csv/csv_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/csv/csv_writer.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {

using Records = std::vector<std::vector<std::string>>;

// Collects records until next() yields false. QTRY hands the first error straight to the caller,
// so a single bad record discards everything read before it; a test of recovery has to call next()
// itself.
Result<Records> read_all(const std::filesystem::path& path, char sep, bool header = false) {
  auto r = QTRY(CsvReader::open(path, sep, header));
  Records out;
  std::vector<std::string> fields;
  while (QTRY(r.next(fields))) out.push_back(fields);
  return out;
}

TEST(CsvReader, ReadsTheDialect) {
  struct Case {
    const char* name;
    std::string bytes;
    char sep;
    Records expected;
  };
  // Where a letter that is also a hex digit follows an escape, the literal is split: "\xBF" "b"
  // keeps the b from being taken into the escape.
  const Case cases[] = {
      {"plain LF", "a,b\nc,d\n", ',', {{"a", "b"}, {"c", "d"}}},
      {"no final line end", "a,b\nc", ',', {{"a", "b"}, {"c"}}},
      {"CR and CRLF", "a\rb\r\nc\n", ',', {{"a"}, {"b"}, {"c"}}},
      {"byte-order mark", "\xEF\xBB\xBFh1,h2\n", ',', {{"h1", "h2"}}},
      {"mark only at the start", "a\n\xEF\xBB\xBF" "b\n", ',', {{"a"}, {"\xEF\xBB\xBF" "b"}}},
      {"quoted separator, quote and breaks", "\"x,y\",\"say \"\"hi\"\"\",\"l1\nl2\r\nl3\"\nz\n", ',',
       {{"x,y", "say \"hi\"", "l1\nl2\r\nl3"}, {"z"}}},
      {"records of differing length", "a,b,c\nd\ne,f\n", ',', {{"a", "b", "c"}, {"d"}, {"e", "f"}}},
      {"nothing trimmed", " a , b \n", ',', {{" a ", " b "}}},
      {"empty fields", ",\n\"\"\na,,\n", ',', {{"", ""}, {""}, {"a", "", ""}}},
      {"blank lines are no records", "a\n\n\r\n\rb\n", ',', {{"a"}, {"b"}}},
      {"semicolon", "a;b,c\n", ';', {{"a", "b,c"}}},
      {"tab", "a\tb c\n", '\t', {{"a", "b c"}}},
      {"quote inside an unquoted field is text", "ab\"c,d\n", ',', {{"ab\"c", "d"}}},
      {"empty file", "", ',', {}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::write_text(dir / "f.csv", c.bytes);
    auto got = read_all(dir / "f.csv", c.sep);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

TEST(CsvReader, HeaderRowIsSkippedUnread) {
  test::TempDir dir;
  // The header holds the byte FF, which is never valid UTF-8, so this read succeeds only if the
  // header's fields are passed over without being checked.
  test::write_text(dir / "f.csv", "\xEF\xBB\xBFname,\xFF\n\"a,1\",b\n");
  auto got = read_all(dir / "f.csv", ',', /*header=*/true);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, (Records{{"a,1", "b"}}));
  test::write_text(dir / "h.csv", "only,a,header\n");
  auto none = read_all(dir / "h.csv", ',', true);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(CsvReader, RecordThatIsNotUtf8FailsAloneAndReadingGoesOn) {
  test::TempDir dir;
  test::write_text(dir / "f.csv", "a,b\n\"multi\nline\",x\nok,\xC3\x28\nlast,z\n");
  auto r = CsvReader::open(dir / "f.csv", ',', false);
  ASSERT_TRUE(r.ok());
  std::vector<std::string> fields;
  std::vector<std::string> outcome;
  for (;;) {
    auto n = r->next(fields);
    if (!n.ok()) {
      outcome.push_back("error@" + std::to_string(r->record_line()) + ": " + n.error());
      // An error does not end the loop: the following next() must move on to the record after the
      // bad one, or this would never finish.
      continue;
    }
    if (!*n) break;
    outcome.push_back(fields.front() + "@" + std::to_string(r->record_line()));
  }
  ASSERT_EQ(outcome.size(), 4u);
  EXPECT_EQ(outcome[0], "a@1");
  EXPECT_EQ(outcome[1], "multi\nline@2");
  EXPECT_EQ(outcome[2].rfind("error@4: ", 0), 0u) << outcome[2];
  EXPECT_NE(outcome[2].find("UTF-8"), std::string::npos);
  EXPECT_NE(outcome[2].find("field 2"), std::string::npos);
  EXPECT_EQ(outcome[3], "last@5");
}

TEST(CsvReader, MissingFileGivesTheSystemText) {
  test::TempDir dir;
  auto r = CsvReader::open(dir / "absent.csv", ',', false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(CsvReader, ReadsBackWhatTheWriterWroteAcrossBufferBoundaries) {
  // Fields of every awkward kind, long enough that records, quoted sections and
  // doubled quotes straddle the 8 KiB blocks of both sides.
  const std::vector<std::string> pieces = {"plain", "with,comma", "with;semi", "\"quoted\"", "new\nline",
                                           "cr\rlf\r\n", "", "tab\there", "Ünïcødé ✓", " spaced "};
  for (char sep : {',', ';', '\t'}) {
    Records written;
    for (int i = 0; i < 3000; ++i) {
      std::vector<std::string> rec;
      // Records have 1 to 5 fields. One-field records occur where i is a multiple of 5, which
      // picks piece 0 or 5, so no record is a lone empty field.
      const int n = 1 + i % 5;
      for (int k = 0; k < n; ++k) {
        std::string f = pieces[(i * 7 + k * 3) % pieces.size()];
        // At i = 97 each of the three fields gains 597 quotes, which take 1194 bytes once doubled.
        if (i % 97 == 0) f += std::string(static_cast<std::size_t>(500 + i % 300), '"');
        rec.push_back(f);
      }
      written.push_back(rec);
    }
    test::TempDir dir;
    std::string bytes;
    CsvWriter w(sep, [&](std::string_view b) -> Status {
      bytes.append(b);
      return ok_status();
    });
    for (const auto& rec : written) ASSERT_TRUE(w.write_record(std::span<const std::string>(rec)).ok());
    ASSERT_TRUE(w.flush().ok());
    // Guards the test itself: with less data the block boundaries might hardly be crossed and the
    // comparison would prove little.
    ASSERT_GT(bytes.size(), 10 * CsvReader::kBufferSize);
    test::write_text(dir / "round.csv", bytes);
    auto got = read_all(dir / "round.csv", sep);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, written) << "separator " << int(sep);
  }
}

}  // namespace
}  // namespace quillet
