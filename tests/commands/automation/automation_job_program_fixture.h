#pragma once
// One automation job of a profile that the real program is started over, again
// and again: its folder and proxies, the catalog opened from outside, and what
// the job shows of itself through the program.

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "commands/delivery_program_fixture.h"
#include "db/db_test_support.h"
#include "lib/json/write.h"
#include "support/child.h"
#include "support/reply_json.h"

namespace quillet::testing {

class AutomationJobProgramFixture : public DeliveryProgramFixture {
 protected:
  // How the job's items' results are shown: their titles alone, or whole.
  enum class ResultShown { title, whole };
  AutomationJobProgramFixture(std::string job_id, ResultShown result_shown)
      : job_id_(std::move(job_id)), result_shown_(result_shown) {}

  void SetUp() override {
    DeliveryProgramFixture::SetUp();
    job_folder_ = services().profile().automation_inputs_dir() / job_id_;
    proxies_ = services().profile().automation_proxies_dir();
    catalog_path_ = services().profile().catalog_path();
  }

  // The catalog as another process opens it, waiting on the program's writes.
  db::Connection catalog() {
    db::Connection c = db::testing::open_db(catalog_path_);
    EXPECT_TRUE(c.set_busy_timeout(10000).ok());
    return c;
  }

  std::string ask(Child& q, std::string_view cmd, std::string_view args = "{}") {
    const int id = ++call_id_;
    q.send(fmt::format(R"({{"id":{},"cmd":"{}","args":{}}})", id, cmd, args));
    return q.reply_to(id);
  }

  std::string job_args() const { return fmt::format(R"({{"jobId":"{}"}})", job_id_); }

  // What the job shows of itself: its state and error, and each item's state,
  // result and error.
  std::string job_shown(Child& q) {
    // Qualified: the command fixture has an ok_value of its own, of a command's result.
    const json::Value job = ::quillet::testing::ok_value(ask(q, "get_automation_job", job_args()));
    const auto member = [](const json::Value* value, std::string_view key) {
      const json::Value* found = value ? value->find(key) : nullptr;
      return found ? json::write_compact(*found) : std::string("<absent>");
    };
    std::string shown = member(&job, "state") + " " + member(&job, "error");
    if (const json::Value* items = job.find("items"); items && items->is_array())
      for (const json::Value& item : items->as_array()) {
        const json::Value* result = item.find("result");
        const std::string result_text = result_shown_ == ResultShown::whole ? member(&item, "result")
                                        : result && result->is_object() ? member(result, "title")
                                                                        : std::string("null");
        shown += "\n" + member(&item, "state") + " " + result_text + " " + member(&item, "error");
      }
    return shown;
  }

  const std::string job_id_;
  std::filesystem::path job_folder_;
  std::filesystem::path proxies_;
  std::filesystem::path catalog_path_;
  int call_id_ = 0;  // of the last request `ask` sent

 private:
  const ResultShown result_shown_;
};

}  // namespace quillet::testing
