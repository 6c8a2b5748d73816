/*
 * Drives CsvWriter through a sink that records what it receives, then through real file
 * descriptors. Records gather in the writer's buffer and reach the sink when enough has built up
 * or on flush, so the tests flush before they compare the full output. Sink errors therefore
 * surface later than the write that queued the bytes.
 */
#include "lib/csv/csv_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quillet {
namespace {

struct Captured {
  std::string out;
  std::vector<std::size_t> chunks;
  // The sink captures this, so the Captured object must stay in place and outlive the writer it
  // returns.
  CsvWriter writer(char sep, std::size_t buffer_size = CsvWriter::kBufferSize) {
    return CsvWriter(
        sep,
        [this](std::string_view b) -> Status {
          out.append(b);
          chunks.push_back(b.size());
          return ok_status();
        },
        buffer_size);
  }
};

TEST(CsvWriter, QuotesOnlyWhereTheFieldNeedsIt) {
  struct Case {
    char sep;
    std::vector<std::string_view> fields;
    std::string expected;
  };
  // Quoting depends on the record's own separator: under ';' the field a,b stays bare while c;d is
  // wrapped. Quotes, CR and LF also force wrapping, and inner quotes are doubled.
  const Case cases[] = {
      {',', {"a", "b c", "d;e"}, "a,b c,d;e\n"},
      {',', {"Sun, \"sea\"", "Calm"}, "\"Sun, \"\"sea\"\"\",Calm\n"},
      {';', {"a,b", "c;d"}, "a,b;\"c;d\"\n"},
      {'\t', {"a b", "c\td", "e,f"}, "a b\t\"c\td\"\te,f\n"},
      {',', {"line\nbreak", "cr\rhere", "x"}, "\"line\nbreak\",\"cr\rhere\",x\n"},
      {',', {"it's", "say \"hi\""}, "it's,\"say \"\"hi\"\"\"\n"},
      // A lone empty field must not become a blank line; empty fields elsewhere stay bare.
      {',', {""}, "\"\"\n"},
      {',', {"", ""}, ",\n"},
      {',', {"a", ""}, "a,\n"},
      {',', {"Привет", "ü"}, "Привет,ü\n"},
  };
  for (const auto& c : cases) {
    Captured cap;
    auto w = cap.writer(c.sep);
    ASSERT_TRUE(w.write_record(std::span<const std::string_view>(c.fields)).ok());
    ASSERT_TRUE(w.flush().ok());
    EXPECT_EQ(cap.out, c.expected) << c.fields.front();
  }
}

TEST(CsvWriter, BuffersEightKibibytesBeforeHandingToTheSink) {
  Captured cap;
  auto w = cap.writer(',');
  const std::string field(1000, 'x');
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(w.write_record({field}).ok());
  // Each record is 1001 bytes with its newline, so eight (8008) stay below 8192 and the ninth
  // (9009) crosses it. Twenty records fill the buffer twice, and the rest waits for flush.
  EXPECT_EQ(cap.chunks.size(), 2u);
  for (auto n : cap.chunks) EXPECT_GE(n, CsvWriter::kBufferSize);
  ASSERT_TRUE(w.flush().ok());
  EXPECT_EQ(cap.out.size(), 20u * 1001u);
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += field + "\n";
  EXPECT_EQ(cap.out, expected);
}

TEST(CsvWriter, BuffersTheSizeItIsGiven) {
  Captured cap;
  auto w = cap.writer(',', 64 * 1024);
  const std::string field(1000, 'x');
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(w.write_record({field}).ok());
  // 65536 bytes take 66 records (66066), so 150 records cross the limit twice, at 66 and 132.
  EXPECT_EQ(cap.chunks.size(), 2u);
  for (auto n : cap.chunks) EXPECT_GE(n, 64u * 1024u);
  ASSERT_TRUE(w.flush().ok());
  EXPECT_EQ(cap.out.size(), 150u * 1001u);
}

TEST(CsvWriter, SinkFailureIsReportedAndSticks) {
  int calls = 0;
  CsvWriter w(',', [&](std::string_view) -> Status {
    ++calls;
    return fail("disk full");
  });
  // Succeeds because the short record is only buffered; the sink first runs in flush.
  ASSERT_TRUE(w.write_record({"a", "b"}).ok());
  auto st = w.flush();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "disk full");
  auto again = w.write_record({"c"});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "disk full");
  EXPECT_FALSE(w.flush().ok());
  // The later write and flush return the stored error without calling the sink again.
  EXPECT_EQ(calls, 1);
}

TEST(CsvWriter, WritesToAFileDescriptorAndReportsItsErrors) {
  test::TempDir dir;
  const auto path = dir / "out.csv";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  {
    auto w = CsvWriter::to_fd(';', fd);
    ASSERT_TRUE(w.write_record({"id", "title"}).ok());
    ASSERT_TRUE(w.write_record({"1", "a;b"}).ok());
    ASSERT_TRUE(w.flush().ok());
  }
  ::close(fd);
  EXPECT_EQ(test::read_text(path), "id;title\n1;\"a;b\"\n");

  int ro = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  // The descriptor is read-only, so the buffered write succeeds and flush fails with EBADF, which
  // is 9 on Linux.
  auto w = CsvWriter::to_fd(',', ro);
  ASSERT_TRUE(w.write_record({"x"}).ok());
  auto st = w.flush();
  ::close(ro);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("(os error 9)"), std::string::npos) << st.error();
  EXPECT_EQ(test::read_text(path), "id;title\n1;\"a;b\"\n");
}

}  // namespace
}  // namespace quillet
