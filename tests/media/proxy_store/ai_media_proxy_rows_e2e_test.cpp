// AI proxies over the real program's standard streams, in Gemini runs on the API
// and on a local AI server (fake ones on loopback): a proxy whose cache row the
// catalog refuses (a trigger placed from outside, or the program held to a file
// size of one byte) is sent all the same, its row lands once the catalog takes it
// while the run holds the proxy, and a proxy whose row never lands leaves no file
// behind; a refused touch of a cached proxy costs nothing; what a killed ExifTool
// left beside a proxy's name blocks nothing; a proxies folder that refuses the
// proxy names the file with the cause. A classification, which keeps no row for
// later, uses its proxy all the same and leaves no file.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ai/category_ai/category_prompt.h"
#include "ai/gemini_runs/one_attempt_settings.h"
#include "lib/json/parse.h"
#include "lib/text.h"
#include "media/image_codec.h"
#include "media/media_test_support.h"
#include "media/proxy_store/ai_media_proxy.h"
#include "media/proxy_store/proxy_bridge.h"
#include "support/fake_http.h"
#include "support/file_size_limit.h"
#include "support/missing_tool.h"
#include "support/small_disk.h"
#include "support/wait.h"

namespace quillet::proxy_rows_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::member_of;

// A local AI server's streamed chat answer with `content`.
std::string streamed_chat(const std::string& content) {
  const json::Value choice = json::Object{{"delta", json::Object{{"content", json::Value(content)}}},
                                          {"finish_reason", json::Value("stop")}};
  return "data: " + json::write_compact(json::Object{{"choices", json::Array{choice}}}) + "\n\ndata: [DONE]\n\n";
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Gemini runs over the API and over a local AI server, whose answers wait with
// the API's while `answers_` holds.
class AiMediaProxyRows : public test::ProxyBridge {
 protected:
  AiMediaProxyRows() {
    local_.on([answers = answers_](const httplib::Request& req, httplib::Response& res) {
      if (req.path != "/v1/chat/completions") {
        res.status = 404;
        return;
      }
      answers.pass();
      // A category classification's answer, else a run's rows.
      const std::string content = req.body.find("ALLOWED_CATEGORIES") != std::string::npos
                                      ? R"({"categories":["AB_BA"],"needsReview":false,"reason":"bars"})"
                                      : metadata_rows(req.body);
      test::reply_in_pieces(res, "text/event-stream", {streamed_chat(content)});
    });
  }
  // The held chats go before the server that holds them.
  ~AiMediaProxyRows() override { answers_.release(); }

  // One batch of every asset, one attempt.
  std::string start_run(std::string_view transport, const std::string& assets) {
    const std::string started =
        call("start_gemini_run", fmt::format(R"({{"request":{{"assetIds":{},"transport":"{}","aiSettings":{}}}}})",
                                             assets, transport, settings_json(transport)));
    const std::string job_id = member_of(started, {"ok", "job", "id"});
    EXPECT_NE(job_id, "<absent>") << started;
    return job_id;
  }
  // Batches of up to 8, one attempt, over the fake servers.
  std::string settings_json(std::string_view transport) const {
    return test::one_attempt_run_settings(transport, 8, local_.base(), key_ids_);
  }
  // The job's state, then each item's state with its error, or "answered" for a
  // result with a title.
  std::vector<std::string> run_lines(const std::string& job_id) {
    const json::Value view = testing::ok_value(call("get_gemini_run", fmt::format(R"({{"jobId":"{}"}})", job_id)));
    const json::Value* job = view.find("job");
    if (!job) return {};
    const auto text = [](const json::Value& v, std::string_view key) {
      const json::Value* found = v.find(key);
      return !found ? std::string("<absent>") : found->is_string() ? found->as_string() : json::write_compact(*found);
    };
    std::vector<std::string> lines{text(*job, "state")};
    for (const json::Value& item : job->find("items")->as_array()) {
      const json::Value* result = item.find("result");
      const bool answered = result && result->is_object() && text(*result, "title").starts_with("Title QL-AI-");
      lines.push_back(text(item, "state") + "|" + (answered ? std::string("answered") : text(item, "error")));
    }
    return lines;
  }
  static std::vector<std::string> validated(std::size_t items) {
    std::vector<std::string> lines{"validated"};
    lines.insert(lines.end(), items, "validated|answered");
    return lines;
  }

  // The images sent for answers so far: uploads to the API, pictures in the local
  // server's chats.
  std::size_t images_sent(std::string_view transport) const {
    if (transport == "api") return uploads().size();
    std::size_t images = 0;
    for (const test::RecordedRequest& r : local_.requests()) images += count_of(r.body, "data:image/jpeg;base64,");
    return images;
  }

  fs::path proxies() const { return ProfileLayout(profile_).automation_proxies_dir(); }
  // The proxies in the cache folder, and the files the rows name.
  std::set<std::string> proxy_files() const {
    std::set<std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(proxies(), ec))
      if (entry.path().filename().string().starts_with("QL-PROXY-")) files.insert(entry.path().string());
    return files;
  }
  std::set<std::string> recorded(const std::string& asset_prefix = "") {
    db::Connection c = catalog();
    const std::vector<std::string> rows = db::testing::rows_of(
        c, "SELECT proxy_path FROM automation_proxies WHERE asset_id LIKE '" + asset_prefix + "%'");
    return {rows.begin(), rows.end()};
  }

  test::FakeHttpServer local_;
};

// Four photos a run, their proxies' rows refused from before the run starts. The
// proxies are sent all the same and every answer lands; the rows refused until
// the answer is asked for land while the run still holds the proxies, and the
// rows refused for the whole run never hold its end: their files go with it.
TEST_F(AiMediaProxyRows, AProxyWhoseRowIsRefusedIsSentAndItsRowLandsOrItsFileGoes) {
  struct Case {
    const char* transport;
    bool lands;
  };
  std::vector<std::pair<Case, std::string>> runs;
  for (const Case& c : {Case{"api", true}, Case{"local", true}, Case{"api", false}, Case{"local", false}})
    runs.emplace_back(c, add_photos(fmt::format("{}-{}", c.transport, c.lands ? "lands" : "lost"), 4));
  ASSERT_NO_FATAL_FAILURE(start_ready());
  int run = 0;
  for (const auto& [c, assets] : runs) {
    const std::string prefix = fmt::format("{}-{}", c.transport, c.lands ? "lands" : "lost");
    SCOPED_TRACE(prefix);
    refuse("refuse_proxy_row", "INSERT", "automation_proxies");
    answers_.hold_again();
    const std::size_t asked = answers_.arrived();
    const std::size_t sent = images_sent(c.transport);
    const std::string job_id = start_run(c.transport, assets);
    ASSERT_TRUE(read_until([&] { return answers_.arrived() > asked; })) << "the run ended before it asked";
    EXPECT_EQ(images_sent(c.transport), sent + 4);
    EXPECT_TRUE(recorded(prefix).empty());
    if (c.lands) {
      allow("refuse_proxy_row");
      EXPECT_TRUE(test::wait_until([&] { return recorded(prefix).size() == 4; }, 30s)) << "the rows did not land";
    }
    answers_.release();
    ASSERT_TRUE(wait_for_runs(++run));
    EXPECT_EQ(run_lines(job_id), validated(4));
    EXPECT_EQ(recorded(prefix).size(), c.lands ? 4u : 0u);
    if (!c.lands) allow("refuse_proxy_row");
    // No file that no row names, and no row that names no file.
    EXPECT_EQ(proxy_files(), recorded());
  }
  stop();
}

// A category classification over the local server whose proxy's row is refused:
// it answers with the proxy sent, and the proxy goes once used.
TEST_F(AiMediaProxyRows, AClassificationWhoseProxyRowIsRefusedAnswersAndLeavesNoFile) {
  add_photos("classified", 1);
  ASSERT_NO_FATAL_FAILURE(start_ready());
  refuse("refuse_proxy_row", "INSERT", "automation_proxies");
  const std::string reply = call(
      "classify_asset_categories",
      fmt::format(R"({{"request":{{"assetId":"classified-0","title":"Test card","description":"Colour bars",)"
                  R"("keywords":["bars"],"transport":"local","includeImage":true,"aiSettings":{},"categories":{}}}}})",
                  settings_json("local"),
                  json::write_compact(*json::parse_json_value(ai::category_ai::builtin_category_taxonomy_json()))));
  EXPECT_EQ(member_of(reply, {"ok", "categories"}), R"(["AB_BA"])") << reply;
  EXPECT_EQ(images_sent("local"), 1u);
  EXPECT_TRUE(proxy_files().empty());
  EXPECT_TRUE(recorded().empty());
  allow("refuse_proxy_row");
  stop();
}

// Proxies made by one run and taken from the cache by the next, whose touch of
// their rows is refused: the run goes on with them.
TEST_F(AiMediaProxyRows, ARefusedTouchOfACachedProxyIsIgnored) {
  const std::string assets = add_photos("cached", 2);
  ASSERT_NO_FATAL_FAILURE(start_ready());
  const std::string first = start_run("api", assets);
  ASSERT_TRUE(wait_for_runs(1));
  ASSERT_EQ(run_lines(first), validated(2));
  ASSERT_EQ(run_events("cache_hit"), 0);

  refuse("refuse_touch", "UPDATE", "automation_proxies");
  const std::string second = start_run("api", assets);
  ASSERT_TRUE(wait_for_runs(2));
  EXPECT_EQ(run_lines(second), validated(2));
  EXPECT_EQ(run_events("cache_hit"), 2);
  allow("refuse_touch");
  stop();
}

// A proxy whose marker ExifTool writes (a stand-in that waits for the test, then
// runs the real one) while the program is held to a file size of one byte: the
// proxy's row cannot be stored, the proxy is sent, and the row lands once the
// program may write again.
TEST_F(AiMediaProxyRows, AProxyMadeWhileTheProgramIsHeldToOneByteIsSentAndItsRowLands) {
  const std::string assets = add_photos("held", 1);
  const fs::path writing = dir_.path() / "exiftool-writing";
  const fs::path go = dir_.path() / "exiftool-go";
  extra_env_["QUILLET_EXIFTOOL_PATH"] =
      media::test::write_script(dir_.path() / "bin" / "exiftool",
                                fmt::format("case \" $* \" in *\" -overwrite_original \"*)\n"
                                            "  touch '{}'; while [ ! -e '{}' ]; do sleep 0.02; done;;\nesac\n"
                                            "exec '{}' \"$@\"",
                                            writing.string(), go.string(), media::test::tool_path("exiftool").string()))
          .string();
  ASSERT_NO_FATAL_FAILURE(start_ready());
  answers_.hold_again();
  const std::string job_id = start_run("api", assets);
  ASSERT_TRUE(read_until([&] { return fs::exists(writing); })) << "no proxy was marked";
  ASSERT_TRUE(test::limit_file_size(q_->pid(), 1));
  test::write_text(go, "");
  ASSERT_TRUE(read_until([&] { return answers_.arrived() > 0; })) << "the run ended before it asked";
  EXPECT_EQ(images_sent("api"), 1u);
  EXPECT_TRUE(recorded().empty());
  ASSERT_TRUE(test::limit_file_size(q_->pid(), RLIM_INFINITY));
  EXPECT_TRUE(test::wait_until([&] { return recorded().size() == 1; }, 30s)) << "the row did not land";
  answers_.release();
  ASSERT_TRUE(wait_for_runs(1));
  EXPECT_EQ(run_lines(job_id), validated(1));
  EXPECT_EQ(proxy_files(), recorded());
  stop();
}

// What a killed ExifTool left beside a proxy's name, planted before the run: the
// proxy is made and sent, and the leftover is gone.
TEST_F(AiMediaProxyRows, AnExifToolLeftoverBesideAProxyBlocksNothing) {
  const std::string assets = add_photos("left", 1);
  const fs::path photo = media_ / "left-0.jpg";
  struct stat st {};
  ASSERT_EQ(::stat(photo.c_str(), &st), 0);
  const std::string key = media::proxy_store::proxy_key(
      "left-0", static_cast<std::uint64_t>(st.st_size),
      rfc3339_utc_nanos(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)), models::AssetType::Image,
      media::proxy_store::proxy_profile_version(models::AssetType::Image));
  const fs::path leftover = proxies() / (media::proxy_store::proxy_title_marker(key, "jpg") + "_exiftool_tmp");
  fs::create_directories(proxies());
  test::write_text(leftover, "the half of a proxy that a killed ExifTool wrote");

  ASSERT_NO_FATAL_FAILURE(start_ready());
  const std::string job_id = start_run("api", assets);
  ASSERT_TRUE(wait_for_runs(1));
  EXPECT_EQ(run_lines(job_id), validated(1));
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(proxy_files(), recorded());
  stop();
}

// A proxies folder on a read-only disk: the item fails naming the proxy's file
// with the system's cause.
TEST_F(AiMediaProxyRows, AProxyTheFolderRefusesIsNamedWithTheCause) {
  const std::string assets = add_photos("refused", 1);
  test::SmallDisk disk(proxies(), 4 << 20);
  if (!disk.ready()) QUILLET_SKIP_MISSING("a small disk of the test's own: " + disk.error());
  ASSERT_TRUE(disk.make_read_only());
  ASSERT_NO_FATAL_FAILURE(start_ready());
  const std::string job_id = start_run("api", assets);
  ASSERT_TRUE(wait_for_runs(1));
  const std::vector<std::string> lines = run_lines(job_id);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "failed");
  const std::string named = "failed|automation.image_create: " + proxies().string() + "/.QL-PROXY-";
  EXPECT_TRUE(lines[1].starts_with(named) && lines[1].ends_with(".tmp: Read-only file system (os error 30)"))
      << lines[1];
  stop();
}

}  // namespace
}  // namespace quillet::proxy_rows_e2e_test
