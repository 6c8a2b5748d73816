// Validating a metadata job's answer as the front end asks for it.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "commands/command_test_support.h"
#include "db/job_rows.h"
#include "db/job_test_support.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {

using namespace quillet::db::testing;

// The id is used both for the job row and for the folder that holds its stream file, so the two
// must stay the same text.
constexpr std::string_view kJob = "6a1d2f0e-1b7c-4f4e-8a55-0d9e3c2b1a77";

// Each test starts from one stored job with a single item for asset a1. A test then only writes
// the stream file and calls the command, which finds the file through the job id.
class ValidateAutomationJobCommand : public quillet::testing::CommandFixture<RepositoryFixture> {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    add_automation_job(db_, std::string(kJob),
                       {.state = "awaiting_validation", .connector = "gemini-web", .created = "t0", .updated = "t0"});
    add_asset("a1");
    add_automation_job_item(db_, std::string(kJob), "item-1", numbered_item(1));
  }
  std::filesystem::path stream() { return services().profile().automation_inputs_dir() / kJob / "result.ndjson"; }
  std::string args() { return fmt::format(R"({{"jobId":"{}"}})", kJob); }
};

TEST_F(ValidateAutomationJobCommand, AnswersWithTheValidatedJob) {
  // One line of the stream: the response is itself JSON held in a string, hence the inner escapes.
  // Its row is positional: filename, title, description, keywords.
  test::write_text(stream(), R"({"type":"gemini_response","response":"{\"rows\":[[\"QL-AI-1\",\"T\",\"D\",[\"k\"]]]}"})");
  shell::Reply reply = call("validate_automation_job", args());
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_NE(reply->find(R"("state":"validated","batchSize":1,)"), std::string::npos) << *reply;
  EXPECT_NE(reply->find(R"("result":{"filename":"QL-AI-1","title":"T","description":"D","keywords":["k"]},"error":null)"),
            std::string::npos)
      << *reply;

  // Validated is final: a second validation is refused.
  EXPECT_EQ(error_of(call("validate_automation_job", args())), "quillet:automationJobNotRunnable");
  // Differs from kJob in its last digit alone, so the id is well formed and only the lookup can
  // fail.
  EXPECT_EQ(error_of(call("validate_automation_job", R"({"jobId":"6a1d2f0e-1b7c-4f4e-8a55-0d9e3c2b1a78"})")),
            "automation.job_not_found: 6a1d2f0e-1b7c-4f4e-8a55-0d9e3c2b1a78");
}

TEST_F(ValidateAutomationJobCommand, OversizedStreamFailsTheJob) {
  // 2 MiB is 2097152 bytes, so this stream is one byte longer.
  test::write_text(stream(), std::string(2097153, ' '));
  shell::Reply reply = call("validate_automation_job", args());
  // The command still answers ok: the failure is recorded in the job's state and error.
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_NE(reply->find(R"("state":"validation_failed",)"), std::string::npos) << *reply;
  EXPECT_NE(reply->find(R"("error":"quillet:automationResultTooLarge|2097153 bytes","items":)"), std::string::npos)
      << *reply;
}

}  // namespace
}  // namespace quillet
