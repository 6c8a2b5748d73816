// AI proxies over the real program's standard streams, in Gemini runs on the API
// and on a local AI server (fake ones on loopback): a proxy whose cache row the
// catalog refuses (a trigger placed from outside, or the program held to a file
// size of one byte) is sent all the same, its row lands once the catalog takes it
// while the run holds the proxy, and a proxy whose row never lands leaves no file
// behind; a refused touch of a cached proxy costs nothing; what a killed ExifTool
// left beside a proxy's name blocks nothing; a proxies folder that refuses the
// proxy names the file with the cause.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ai/gemini_api/fake_gemini.h"
#include "db/db_test_support.h"
#include "lib/json/codec.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "lib/text.h"
#include "media/image_codec.h"
#include "media/media_test_support.h"
#include "media/proxy_store/ai_media_proxy.h"
#include "models/automation/gemini_settings.h"
#include "profile/data_root.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/fake_http.h"
#include "support/file_size_limit.h"
#include "support/missing_tool.h"
#include "support/reply_json.h"
#include "support/small_disk.h"
#include "support/wait.h"

namespace quillet::proxy_rows_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::member_of;
using testing::TempDir;
using test::GeminiRoute;

// The identity tokens an answer is asked for, once each, in order.
std::vector<std::string> asked_tokens(const std::string& body) {
  static const std::regex token("QL-AI-[0-9a-f]{32}");
  std::vector<std::string> tokens;
  std::set<std::string> seen;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), token); it != std::sregex_iterator(); ++it)
    if (seen.insert(it->str()).second) tokens.push_back(it->str());
  return tokens;
}

constexpr const char* kTitle = "Reeds in the morning light";

// The answer rows, one valid row for each token.
std::string answer_rows(const std::vector<std::string>& tokens) {
  json::Array rows;
  for (const std::string& token : tokens)
    rows.push_back(json::Object{{"filename", json::Value(token)},
                                {"title", json::Value(kTitle)},
                                {"description", json::Value("Reeds bend over a quiet pond.")},
                                {"keywords", json::Array{json::Value("reeds"), json::Value("pond")}}});
  return json::write_compact(json::Object{{"rows", json::Value(std::move(rows))}});
}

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

class AiMediaProxyRows : public ::testing::Test {
 protected:
  AiMediaProxyRows() : gemini_(dir_.path()) {
    gemini_.on(GeminiRoute::generate, [this](const httplib::Request& req, httplib::Response& res) {
      gate_.pass();
      res.set_content(test::FakeGeminiService::generation_answer(answer_rows(asked_tokens(req.body))),
                      "application/json");
    });
    local_.on([this](const httplib::Request& req, httplib::Response& res) {
      if (req.path != "/v1/chat/completions") {
        res.status = 404;
        return;
      }
      gate_.pass();
      test::reply_in_pieces(res, "text/event-stream", {streamed_chat(answer_rows(asked_tokens(req.body)))});
    });
    gate_.release();
  }
  ~AiMediaProxyRows() override {
    q_.reset();
    gate_.release();
  }

  void SetUp() override {
#if !QUILLET_TEST_BUILD
    GTEST_SKIP() << "the fake Gemini service needs the test build's routing";
#endif
  }

  // The first start makes the profile and its catalog.
  void make_profile() {
    start();
    q_->close_stdin();
    ASSERT_EQ(q_->wait(), 0);
    q_.reset();
  }
  // `count` photos "<prefix>-<n>" of their own colour; their ids as a JSON list.
  std::string add_photos(const std::string& prefix, int count) {
    db::Connection c = catalog();
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
      const std::string id = prefix + "-" + std::to_string(i);
      const fs::path file = dir_.path() / "media" / (id + ".jpg");
      fs::create_directories(file.parent_path());
      const auto shade = static_cast<std::uint8_t>((photos_++ * 37) % 256);
      EXPECT_TRUE(media::save_jpeg_image(media::test::filled(64, 48, {shade, 90, 200}), file, 80).ok());
      db::testing::add_asset(c, id, {.path = file.string(), .size = static_cast<std::int64_t>(fs::file_size(file))});
      ids.push_back("\"" + id + "\"");
    }
    return "[" + fmt::format("{}", fmt::join(ids, ",")) + "]";
  }

  // The program, its catalog open (before any trigger goes in: the program refuses
  // to open a catalog whose schema holds what it does not know) and an API key added.
  void start_ready() {
    start();
    EXPECT_EQ(member_of(call("initialize_app", "{}"), {"ok"}), "null");
    const std::string added =
        call("add_gemini_api_key", R"({"input":{"label":"Work","apiKey":"AIzaProxyRowTestKey00000000000000000000"}})");
    ASSERT_EQ(member_of(added, {"err"}), "<absent>") << added;
    key_ids_.clear();
    const json::Value keys = testing::ok_value(added);
    for (const json::Value& key : keys.as_array()) key_ids_.push_back(key.find("id")->as_string());
  }
  void start() {
    std::map<std::string, std::string> env{{"QUILLET_DATA_DIR", profile_.string()},
                                           {"QUILLET_DISABLE_TELEMETRY", "1"},
                                           {"XDG_CONFIG_HOME", (dir_.path() / "config").string()}};
    for (const auto& [name, value] : extra_env_) env[name] = value;
#if QUILLET_TEST_BUILD
    env["QUILLET_TEST_GEMINI_CA_FILE"] = gemini_.endpoint().test_ca_file;
    env["QUILLET_TEST_GEMINI_PORT"] = std::to_string(gemini_.endpoint().test_port);
#endif
    q_.emplace(QUILLET_BINARY, std::vector<std::string>{}, env);
    ASSERT_TRUE(q_->started());
  }
  void stop() {
    q_->close_stdin();
    EXPECT_EQ(q_->wait(), 0);
    q_.reset();
  }

  std::string call(std::string_view cmd, const std::string& args) {
    const int id = ++id_;
    q_->send(fmt::format(R"({{"id":{},"cmd":"{}","args":{}}})", id, cmd, args));
    return q_->reply_to(id, [&](const std::string& line) { note(line); });
  }
  void note(const std::string& line) {
    if (member_of(line, {"event"}) != "gemini-run-event") return;
    const std::string type = member_of(line, {"payload", "type"});
    if (type == "finished") ++finished_;
    if (type == "cache_hit") ++cache_hits_;
  }
  // Reads on until `done` (at most a minute); false when a run finishes first.
  bool read_until(const std::function<bool()>& done) {
    const int finished = finished_;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (finished_ > finished || std::chrono::steady_clock::now() >= deadline) return false;
      if (const std::optional<std::string> line = q_->line(20ms)) note(*line);
    }
    return true;
  }
  bool wait_for_finished(int runs) {
    while (finished_ < runs) {
      const std::optional<std::string> line = q_->line(60s);
      if (!line) return false;
      note(*line);
    }
    return true;
  }

  // `event` (INSERT or UPDATE) on the proxy rows fails as a full disk does.
  void refuse(const std::string& name, std::string_view event) {
    db::Connection c = catalog();
    db::testing::exec_ok(c, fmt::format("CREATE TRIGGER {} BEFORE {} ON automation_proxies "
                                        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                                        name, event));
  }
  void allow(const std::string& name) {
    db::Connection c = catalog();
    db::testing::exec_ok(c, "DROP TRIGGER " + name);
  }
  db::Connection catalog() {
    db::Connection c = db::testing::open_db(ProfileLayout(profile_).catalog_path());
    EXPECT_TRUE(c.set_busy_timeout(10000).ok());
    return c;
  }

  // One batch of every asset, one attempt.
  std::string start_run(std::string_view transport, const std::string& assets) {
    GeminiAutomationSettings s = default_gemini_automation_settings();
    s.preferred_transport = std::string(transport);
    s.batch_size = 8;
    s.parallelism = 1;
    s.max_attempts = 1;
    s.browser_max_attempts = 1;
    s.local_max_attempts = 1;
    s.local_ai.provider = "ollama";
    s.local_ai.base_url = local_.base() + "/v1";
    s.local_ai.model = "vision-model";
    s.api_key_ids = key_ids_;
    s.browser_account_ids = std::vector<std::string>{};
    const std::string started =
        call("start_gemini_run", fmt::format(R"({{"request":{{"assetIds":{},"transport":"{}","aiSettings":{}}}}})",
                                             assets, transport, json::to_json(s)));
    const std::string job_id = member_of(started, {"ok", "job", "id"});
    EXPECT_NE(job_id, "<absent>") << started;
    return job_id;
  }
  // The job's state, then "state|title or error" of each item.
  std::vector<std::string> run_lines(const std::string& job_id) {
    const std::string reply = call("get_gemini_run", fmt::format(R"({{"jobId":"{}"}})", job_id));
    const json::Value job = *testing::ok_value(reply).find("job");
    const auto text = [](const json::Value& v, std::string_view key) {
      const json::Value* found = v.find(key);
      return !found ? std::string("<absent>") : found->is_string() ? found->as_string() : json::write_compact(*found);
    };
    std::vector<std::string> lines{text(job, "state")};
    for (const json::Value& item : job.find("items")->as_array()) {
      const json::Value* result = item.find("result");
      lines.push_back(text(item, "state") + "|" +
                      (result && result->is_object() ? text(*result, "title") : text(item, "error")));
    }
    return lines;
  }
  static std::vector<std::string> validated(std::size_t items) {
    std::vector<std::string> lines{"validated"};
    lines.insert(lines.end(), items, std::string("validated|") + kTitle);
    return lines;
  }

  // The images sent for answers so far: uploads to the API, pictures in the local
  // server's chats.
  std::size_t images_sent(std::string_view transport) const {
    if (transport == "api") return gemini_.requests(GeminiRoute::upload_bytes).size();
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

  TempDir dir_;
  fs::path profile_ = dir_.path() / "profile";
  test::HeldRequests gate_;  // the answers wait here while it holds
  test::FakeGeminiService gemini_;
  test::FakeHttpServer local_;
  std::optional<Child> q_;
  std::vector<std::string> key_ids_;
  std::map<std::string, std::string> extra_env_;
  int id_ = 0;
  int finished_ = 0;
  int cache_hits_ = 0;
  int photos_ = 0;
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
  ASSERT_NO_FATAL_FAILURE(make_profile());
  std::vector<std::pair<Case, std::string>> runs;
  for (const Case& c : {Case{"api", true}, Case{"local", true}, Case{"api", false}, Case{"local", false}})
    runs.emplace_back(c, add_photos(fmt::format("{}-{}", c.transport, c.lands ? "lands" : "lost"), 4));
  ASSERT_NO_FATAL_FAILURE(start_ready());
  int run = 0;
  for (const auto& [c, assets] : runs) {
    const std::string prefix = fmt::format("{}-{}", c.transport, c.lands ? "lands" : "lost");
    SCOPED_TRACE(prefix);
    refuse("refuse_proxy_row", "INSERT");
    gate_.hold_again();
    const std::size_t asked = gate_.arrived();
    const std::size_t sent = images_sent(c.transport);
    const std::string job_id = start_run(c.transport, assets);
    ASSERT_TRUE(read_until([&] { return gate_.arrived() > asked; })) << "the run ended before it asked";
    EXPECT_EQ(images_sent(c.transport), sent + 4);
    EXPECT_TRUE(recorded(prefix).empty());
    if (c.lands) {
      allow("refuse_proxy_row");
      EXPECT_TRUE(test::wait_until([&] { return recorded(prefix).size() == 4; }, 30s)) << "the rows did not land";
    }
    gate_.release();
    ASSERT_TRUE(wait_for_finished(++run));
    EXPECT_EQ(run_lines(job_id), validated(4));
    EXPECT_EQ(recorded(prefix).size(), c.lands ? 4u : 0u);
    if (!c.lands) allow("refuse_proxy_row");
    // No file that no row names, and no row that names no file.
    EXPECT_EQ(proxy_files(), recorded());
  }
  stop();
}

// Proxies made by one run and taken from the cache by the next, whose touch of
// their rows is refused: the run goes on with them.
TEST_F(AiMediaProxyRows, ARefusedTouchOfACachedProxyIsIgnored) {
  ASSERT_NO_FATAL_FAILURE(make_profile());
  const std::string assets = add_photos("cached", 2);
  ASSERT_NO_FATAL_FAILURE(start_ready());
  const std::string first = start_run("api", assets);
  ASSERT_TRUE(wait_for_finished(1));
  ASSERT_EQ(run_lines(first), validated(2));
  ASSERT_EQ(cache_hits_, 0);

  refuse("refuse_touch", "UPDATE");
  const std::string second = start_run("api", assets);
  ASSERT_TRUE(wait_for_finished(2));
  EXPECT_EQ(run_lines(second), validated(2));
  EXPECT_EQ(cache_hits_, 2);
  allow("refuse_touch");
  stop();
}

// A proxy whose marker ExifTool writes (a stand-in that waits for the test, then
// runs the real one) while the program is held to a file size of one byte: the
// proxy's row cannot be stored, the proxy is sent, and the row lands once the
// program may write again.
TEST_F(AiMediaProxyRows, AProxyMadeWhileTheProgramIsHeldToOneByteIsSentAndItsRowLands) {
  ASSERT_NO_FATAL_FAILURE(make_profile());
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
  gate_.hold_again();
  const std::string job_id = start_run("api", assets);
  ASSERT_TRUE(read_until([&] { return fs::exists(writing); })) << "no proxy was marked";
  ASSERT_TRUE(test::limit_file_size(q_->pid(), 1));
  test::write_text(go, "");
  ASSERT_TRUE(read_until([&] { return gate_.arrived() > 0; })) << "the run ended before it asked";
  EXPECT_EQ(images_sent("api"), 1u);
  EXPECT_TRUE(recorded().empty());
  ASSERT_TRUE(test::limit_file_size(q_->pid(), RLIM_INFINITY));
  EXPECT_TRUE(test::wait_until([&] { return recorded().size() == 1; }, 30s)) << "the row did not land";
  gate_.release();
  ASSERT_TRUE(wait_for_finished(1));
  EXPECT_EQ(run_lines(job_id), validated(1));
  EXPECT_EQ(proxy_files(), recorded());
  stop();
}

// What a killed ExifTool left beside a proxy's name, planted before the run: the
// proxy is made and sent, and the leftover is gone.
TEST_F(AiMediaProxyRows, AnExifToolLeftoverBesideAProxyBlocksNothing) {
  ASSERT_NO_FATAL_FAILURE(make_profile());
  const std::string assets = add_photos("left", 1);
  const fs::path photo = dir_.path() / "media" / "left-0.jpg";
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
  ASSERT_TRUE(wait_for_finished(1));
  EXPECT_EQ(run_lines(job_id), validated(1));
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(proxy_files(), recorded());
  stop();
}

// A proxies folder on a read-only disk: the item fails naming the proxy's file
// with the system's cause.
TEST_F(AiMediaProxyRows, AProxyTheFolderRefusesIsNamedWithTheCause) {
  ASSERT_NO_FATAL_FAILURE(make_profile());
  const std::string assets = add_photos("refused", 1);
  test::SmallDisk disk(proxies(), 4 << 20);
  if (!disk.ready()) QUILLET_SKIP_MISSING("a small disk of the test's own: " + disk.error());
  ASSERT_TRUE(disk.make_read_only());
  ASSERT_NO_FATAL_FAILURE(start_ready());
  const std::string job_id = start_run("api", assets);
  ASSERT_TRUE(wait_for_finished(1));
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
