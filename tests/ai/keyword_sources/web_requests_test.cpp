// The Gemini Web request of a keyword run as the connector sees it: the folder
// name, the job document of a chat or a text prompt, the files written before the
// job starts, and the bounded answer stream.

#include "ai/keyword_sources/web_requests.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ai/automation_jobs/manifest.h"
#include "lib/errors.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "lib/read_file.h"
#include "support/placed_file.h"
#include "support/recording_file_io.h"
#include "support/result_text.h"
#include "support/temp_dir.h"

namespace quillet::ai::keyword_sources {
namespace {

namespace fs = std::filesystem;
using quillet::test::error_of;

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

const automation_jobs::ConnectorBrowserMode kMode{"pro", true, "high", false};

TEST(GeminiWebJob, KeysInTheConnectorsOrderForChatAndTextPrompts) {
  struct Case {
    std::string name;
    std::optional<GeminiWebChat> chat;
    std::string tail;  // what follows "browserMode"
  };
  const std::string head =
      R"({"protocolVersion":1,"task":"%s","prompt":"Pick.","resultPath":"/r/result.ndjson",)"
      R"("browserMode":{"model":"pro","extendedThinking":true,"reasoningLevel":"high","temporaryChat":false})";
  const std::vector<Case> cases{
      {"new chat with media", GeminiWebChat{true, fs::path("/p/a.jpg")}, R"(,"newChat":true,"mediaPath":"/p/a.jpg"})"},
      {"chat going on", GeminiWebChat{false, std::nullopt}, R"(,"newChat":false,"mediaPath":null})"},
      {"text prompt", std::nullopt, "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<json::Value> job = gemini_web_job("Pick.", "/r/result.ndjson", kMode, c.chat);
    ASSERT_TRUE(job.ok()) << job.error();
    std::string expected = head;
    expected.replace(expected.find("%s"), 2, c.chat ? "conversation_prompt" : "text_prompt");
    EXPECT_EQ(json::write_compact(*job), expected + c.tail);
  }
  // A path the connector could not find again is refused, not written lossily.
  EXPECT_TRUE(error_of(gemini_web_job("P", "/r/\xFF", kMode, std::nullopt)).starts_with("quillet:pathNotUtf8"));
  EXPECT_TRUE(error_of(gemini_web_job("P", "/r", kMode, GeminiWebChat{true, fs::path("/m/\xFE")}))
                  .starts_with("quillet:pathNotUtf8"));
  EXPECT_EQ(gemini_web_request_folder_name(1), "request-0001");
  EXPECT_EQ(gemini_web_request_folder_name(10000), "request-10000");
}

TEST(GeminiWebRequestFolder, WritesAnEmptyStreamAndTheJobAndReportsFailuresAsRunnerStart) {
  test::TempDir dir;
  RealFileIo io;
  const GeminiWebRequestFiles files = gemini_web_request_files(dir.path() / "browser-runs", "run-1", 7);
  EXPECT_EQ(files.folder, dir.path() / "browser-runs" / "run-1" / "request-0007");
  EXPECT_EQ(files.diagnostics, files.folder / "diagnostics");
  write_text(files.result, "left over");
  ASSERT_EQ(error_of(write_gemini_web_request(io, files, "Pick.", kMode, std::nullopt)), "<ok>");
  std::string text;
  ASSERT_EQ(read_whole_file(files.result, text), 0);
  EXPECT_EQ(text, "");
  ASSERT_EQ(read_whole_file(files.job, text), 0);
  EXPECT_NE(text.find("\n  \"task\": \"text_prompt\""), std::string::npos) << text;
  EXPECT_EQ(json::write_compact(*json::parse_json_value(text)),
            json::write_compact(*gemini_web_job("Pick.", files.result, kMode, std::nullopt)));

  // A plain file where the run's folder belongs, and media that cannot be named.
  write_text(dir.path() / "blocked" / "run-1", "x");
  EXPECT_TRUE(error_of(write_gemini_web_request(io, gemini_web_request_files(dir.path() / "blocked", "run-1", 1),
                                                "P", kMode, std::nullopt))
                  .starts_with("quillet:automationRunnerStart|"));
  // The detail is the system's own text, never a second coded error inside the first.
  const std::string media_error =
      error_of(write_gemini_web_request(io, files, "P", kMode, GeminiWebChat{true, fs::path("/m/\xFE")}));
  EXPECT_EQ(media_error, "quillet:automationRunnerStart|/m/\xEF\xBF\xBD: the path is not valid UTF-8");
  // The request's folder is handed to the connector: a folder it left at the name
  // of the result stream or of the job document (a run's earlier request of that
  // number) goes, and both files are written; what the links in it lead to stays.
  const fs::path elsewhere = dir.path() / "notes.txt";
  for (const fs::path& taken : {files.result, files.job}) {
    SCOPED_TRACE(taken.filename().string());
    const GeminiWebRequestFiles other = gemini_web_request_files(dir.path() / "taken", "run-1", 1);
    fs::create_directories(other.folder);
    ASSERT_TRUE(test::place(test::PlacedKind::folder, other.folder / taken.filename(), elsewhere, "my notes"));
    EXPECT_EQ(error_of(write_gemini_web_request(io, other, "P", kMode, std::nullopt)), "<ok>");
    EXPECT_TRUE(test::is_own_regular_file(other.result));
    ASSERT_TRUE(test::is_own_regular_file(other.job));
    EXPECT_TRUE(json::parse_json_value(test::read_text(other.job)).ok());
    EXPECT_EQ(test::read_text(elsewhere), "my notes");
    fs::remove_all(dir.path() / "taken");
  }
}

TEST(GeminiWebAnswer, TheFirstAnswerLineOfABoundedStream) {
  test::TempDir dir;
  const std::string answer_line = R"({"type":"gemini_response","response":"{\"ids\":[1]}"})";
  struct Case {
    std::string name;
    std::string stream;
    std::string expected;  // the answer, or "!" and the error
  };
  std::string at_cap = answer_line + "\n";
  at_cap += std::string(2097152 - at_cap.size(), ' ');
  const std::vector<Case> cases{
      {"answer among other lines",
       "not json\n{\"type\":\"progress\"}\r\n" + answer_line + "\r\n" +
           R"({"type":"gemini_response","response":"second"})",
       "{\"ids\":[1]}"},
      {"only other lines", "{\"type\":\"progress\"}\nnot json\n", "!Gemini Web returned no answer."},
      {"a response that is no text", R"({"type":"gemini_response","response":{"ids":[1]}})",
       "!Gemini Web returned no answer."},
      {"empty", "", "!Gemini Web returned no answer."},
      {"exactly at the bound", at_cap, "{\"ids\":[1]}"},
      {"one byte over the bound", at_cap + " ", "!quillet:automationResultTooLarge|2097153 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / "result.ndjson";
    write_text(path, c.stream);
    const Result<std::string> got = read_gemini_web_answer(path);
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.expected.substr(1));
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, c.expected);
    }
  }
  EXPECT_FALSE(read_gemini_web_answer(dir.path() / "gone.ndjson").ok());

  // The connector wrote the stream: a link in its place, even to an answer, is not
  // followed, and a FIFO is not read.
  for (test::PlacedKind kind : {test::PlacedKind::link_elsewhere, test::PlacedKind::fifo}) {
    SCOPED_TRACE(test::placed_kind_name(kind));
    const fs::path path = dir.path() / "placed.ndjson";
    ASSERT_TRUE(test::place(kind, path, dir.path() / "elsewhere.ndjson", answer_line + "\n"));
    EXPECT_EQ(error_of(read_gemini_web_answer(path)), "not a regular file");
  }
}

// Both files of a request go through the seam it is given, the empty result stream
// first: each written to a temporary file and flushed, renamed into place, then the
// folder flushed, all of the replace grade.
TEST(GeminiWebRequestFolder, BothFilesReachTheSeamInOrder) {
  test::TempDir dir;
  test::RecordingFileIo io;
  const GeminiWebRequestFiles files = gemini_web_request_files(dir.path() / "browser-runs", "run-1", 2);
  ASSERT_EQ(error_of(write_gemini_web_request(io, files, "Pick.", kMode, std::nullopt)), "<ok>");
  const std::vector<test::FileStep> steps = io.steps();
  ASSERT_EQ(steps.size(), 8u);
  const std::string ops[] = {"write", "flush_file", "rename", "flush_folder"};
  for (std::size_t file = 0; file < 2; ++file) {
    const fs::path target = file == 0 ? files.result : files.job;
    SCOPED_TRACE(target.filename().string());
    for (std::size_t i = 0; i < 4; ++i) {
      const test::FileStep& step = steps[file * 4 + i];
      EXPECT_EQ(step.op, ops[i]);
      EXPECT_EQ(step.grade, Durability::replace);
    }
    // The temporary file is a sibling of its target, written then flushed.
    const fs::path temp = steps[file * 4].path;
    EXPECT_EQ(temp.parent_path(), files.folder);
    EXPECT_NE(temp, target);
    EXPECT_EQ(steps[file * 4 + 1].path, temp);
    EXPECT_EQ(steps[file * 4 + 2].path, target);
    EXPECT_EQ(steps[file * 4 + 3].path, files.folder);
  }
}

}  // namespace
}  // namespace quillet::ai::keyword_sources
