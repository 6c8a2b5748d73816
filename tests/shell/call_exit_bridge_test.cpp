// The end of the program's input while a call waits on the outside world, over the
// real program's standard streams: a Gemini, local AI or cloud server that holds the
// request or stalls in the middle of its reply, an upload host that never answers,
// an ExifTool that does not end, or ffmpeg busy with long videos. Each call answers
// its cancel error at once and the program is gone within the exit's bound, far
// below the calls' own time-outs (20 s and more); what the exit cut off in the files
// is rolled back by the next start, and the drafts stay. A user's cancel of a run
// whose Gemini reply stalls settles as promptly.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ai/category_ai/category_prompt.h"
#include "ai/gemini_api/client.h"
#include "ai/gemini_api/fake_gemini.h"
#include "cloud/fake_cloud.h"
#include "cloud/updater/release_shelf.h"
#include "connectors/package_fixture.h"
#include "db/repository/asset_test_support.h"
#include "db/repository/assets/asset_rows.h"
#include "db/repository/metadata/drafts.h"
#include "lib/json/codec.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "media/exiftool/exiftool_fixtures.h"
#include "media/image_codec.h"
#include "media/media_test_support.h"
#include "models/automation/local_ai_settings.h"
#include "profile/data_root.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/fake_http.h"
#include "support/process_gone.h"
#include "support/reply_json.h"
#include "support/wait.h"
#include "transfer/host_transfer/fake_ftp.h"

namespace quillet::call_exit_test {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::member_of;
using testing::ok_value;
using testing::TempDir;
using namespace std::chrono_literals;

// The program promises to be gone 5 s after the end of its input; 2 s more for a
// loaded machine. Every call below would hold it 19 s or more without the exit.
constexpr auto kExitBound = 7s;

constexpr std::string_view kCancelled = "quillet:automationPreparationCancelled";
constexpr std::string_view kTransferCancelled = "connector_cancelled";

using test::HeldRequests;

// Holds once `reached` has held for a second: the program has then taken in what
// a server sent before it stalled, however busy the machine is.
std::function<bool()> for_a_second(std::function<bool()> reached) {
  auto since = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  return [reached = std::move(reached), since] {
    if (!reached()) return false;
    if (!*since) *since = std::chrono::steady_clock::now();
    return std::chrono::steady_clock::now() - **since >= 1s;
  };
}

// A port on 127.0.0.1 that never says a word. `Mute`: the kernel completes every
// connect and nobody accepts, so the client waits for the server's greeting.
// `Unanswered`: the accept queue is kept full, so the kernel drops every further
// connect and the client waits for the connect itself.
class SilentPort {
 public:
  enum Kind { Mute, Unanswered };
  explicit SilentPort(Kind kind) : kind_(kind) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, kind == Mute ? 16 : 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      std::abort();
    port_ = ntohs(address.sin_port);
    if (kind == Unanswered) {
      // The one connection the queue takes; the next ones get no answer.
      filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&address), length) != 0) std::abort();
    }
  }
  ~SilentPort() {
    for (int fd : {filler_, listener_})
      if (fd >= 0) ::close(fd);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  uint16_t port() const { return port_; }
  // Whether a client other than the filler waits on the port: connected to a mute
  // one, or still connecting to an unanswered one (as /proc/net/tcp shows it).
  bool reached() const {
    const std::string state = kind_ == Mute ? "01" : "02";  // established, SYN sent
    const std::string remote = fmt::format("0100007F:{:04X}", port_);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, peer, st;
      fields >> slot >> local >> peer >> st;
      if (peer == remote && st == state) return true;
    }
    return false;
  }

 private:
  Kind kind_;
  int listener_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
};

class CallExitBridge : public ::testing::Test {
 protected:
  CallExitBridge()
      : tls_(test::make_test_tls(dir_.path(), {std::string(ai::gemini_api::kGeminiApiHost),
                                                        std::string(ai::gemini_api::kGeminiUploadHost),
                                                        std::string(ai::gemini_api::kGeminiSecondApiHost)})),
        gemini_(tls_) {
    // A case that asks for it gets the reply's head at once and waits for its body.
    gemini_.on([held = held_, bodies = bodies_, this](const httplib::Request&, httplib::Response& res) {
      if (hold_bodies_) bodies.hold_body(res, 200);
      else held.hold(res, 503);
    });
    local_.on(held_.handler([](const httplib::Request&) { return true; }));
    // The update check offers a release only when a case asks for its download.
    cloud_.server().on(held_.handler(
        [this](const httplib::Request& req) {
          if (req.path == "/api/v1/telemetry") return false;
          return !(offer_release_ && req.path.starts_with("/api/v1/app/update/"));
        },
        [](const httplib::Request& req, httplib::Response& res) {
          if (req.path == "/api/v1/telemetry") {
            res.status = 202;
            return;
          }
          res.set_content(test::ReleaseShelf::description("99.0.0", "untested"), "application/json");
        }));
  }
  // The held requests go before the servers that hold them.
  ~CallExitBridge() override {
    q_.reset();
    held_.release();
    bodies_.release();
  }

  void SetUp() override {
    // The first start makes the profile and its catalog.
    start();
    ASSERT_TRUE(q_->started());
    q_->close_stdin();
    ASSERT_EQ(q_->wait(), 0);
    q_.reset();
    fs::create_directories(media_);
  }

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> vars{{"QUILLET_DATA_DIR", profile_.string()},
                                            {"QUILLET_DISABLE_TELEMETRY", "1"},
                                            {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
                                            {"QUILLET_TEST_GEMINI_CA_FILE", tls_.ca_cert.string()},
                                            {"QUILLET_TEST_GEMINI_PORT", std::to_string(gemini_.port())},
                                            {"QUILLET_TEST_INSTALLER_RECORD", (dir_.path() / "installer.exe").string()}};
    for (const auto& [name, value] : cloud_.variables()) vars[name] = value;
    for (const auto& [name, value] : extra_env_) vars[name] = value;
    return vars;
  }
  void start() { q_.emplace(QUILLET_BINARY, std::vector<std::string>{}, env()); }

  std::string call(std::string_view cmd, const std::string& args = "{}") {
    const int id = ++id_;
    q_->send(fmt::format(R"({{"id":{},"cmd":"{}","args":{}}})", id, cmd, args));
    return q_->reply_to(id);
  }

  // Starts the program, sends the call, waits until `waiting` (reading the program's
  // lines meanwhile), then ends the input: the call must answer `cancel_error` and
  // the program be gone within the bound.
  void expect_cut_by_exit(std::string_view cmd, const std::string& args, const std::function<bool()>& waiting,
                          std::string_view cancel_error) {
    const int id = ++id_;
    q_->send(fmt::format(R"({{"id":{},"cmd":"{}","args":{}}})", id, cmd, args));
    const auto reached = std::chrono::steady_clock::now() + 60s;
    while (!waiting()) {
      ASSERT_LT(std::chrono::steady_clock::now(), reached) << cmd << " never reached its wait";
      if (auto line = q_->line(10ms); line && line->starts_with(fmt::format(R"({{"id":{},)", id)))
        FAIL() << cmd << " answered before the exit: " << *line;
    }
    q_->close_stdin();
    const auto ended = std::chrono::steady_clock::now();
    const auto deadline = ended + kExitBound;
    std::optional<int> code;
    std::string reply;
    const std::string prefix = fmt::format(R"({{"id":{},)", id);
    while (!code && std::chrono::steady_clock::now() < deadline) {
      // A wait shorter than 2 ms reads nothing (it is over once rounded down).
      while (auto line = q_->line(5ms))
        if (line->starts_with(prefix)) reply = *line;
      if (const int status = q_->wait(10ms); status != -1) code = status;
    }
    while (auto line = q_->line(100ms))
      if (line->starts_with(prefix)) reply = *line;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended);
    // What the program said last on standard error tells why it did not end well.
    std::string said;
    if (code != std::optional<int>(0))
      while (auto line = q_->err_line(100ms)) said += *line + "\n";
    q_.reset();
    EXPECT_EQ(code, std::optional<int>(0)) << cmd << " still held the program " << took.count()
                                           << " ms after the end of input; its standard error:\n" << said;
    EXPECT_EQ(reply, fmt::format(R"({{"id":{},"err":"{}"}})", id, cancel_error)) << cmd;
  }

  void add_asset(const std::string& id, const fs::path& file, models::AssetType type) {
    db::CatalogPool pool(ProfileLayout(profile_).catalog_path());
    models::Asset asset = db::testing::asset_at(id, media_.string(), file.string(), type);
    asset.file_size = static_cast<std::int64_t>(fs::file_size(file));
    ASSERT_TRUE(db::save_asset(pool, {asset}).ok());
  }
  void add_photo(const std::string& id) {
    const fs::path file = media_ / (id + ".jpg");
    ASSERT_TRUE(media::save_jpeg_image(media::test::filled(64, 48, {20, 90, 200}), file, 80).ok());
    add_asset(id, file, models::AssetType::Image);
  }

  // Three photos titled "Old" whose drafts say "New", named after `prefix`.
  void add_titled_photos(const std::string& prefix, std::vector<std::string>& ids, std::vector<fs::path>& files) {
    db::CatalogPool pool(ProfileLayout(profile_).catalog_path());
    for (int i = 0; i < 3; ++i) {
      const std::string id = fmt::format("{}-{}", prefix, i);
      const fs::path file = media_ / (id + ".jpg");
      test::exiftool_set(test::make_jpeg(file), {"-XMP-dc:Title=Old"});
      models::Asset asset = db::testing::asset_at(id, media_.string(), file.string());
      asset.file_size = static_cast<std::int64_t>(fs::file_size(file));
      ASSERT_TRUE(db::save_asset(pool, {asset}).ok());
      ASSERT_TRUE(db::store_metadata_draft(pool, {id, "New", "", {}}).ok());
      ids.push_back(id);
      files.push_back(file);
    }
  }
  // An ExifTool that is the real one, except that a batch run (a write, a strip) does
  // not end once it has done its work: it touches `written_mark` and sleeps.
  fs::path exiftool_that_holds_its_batch(const std::string& name, const fs::path& written_mark) const {
    return test::write_script(
        dir_.path() / (name + "-exiftool"),
        fmt::format("exiftool \"$@\"\nstatus=$?\ncase \" $* \" in *\" -progress \"*) touch '{}'; exec sleep 60;; esac\n"
                    "exit $status",
                    written_mark.string()));
  }

  json::Value local_ai_settings() const {
    LocalAiSettings settings;
    settings.provider = "lmstudio";
    settings.base_url = local_.base() + "/v1";
    settings.model = "vision-model";
    settings.parallelism = 1;
    return *json::parse_json_value(json::to_json(settings));
  }

  // A host-transfer draft for the loopback port, with a pinned host key for SFTP
  // unless the key is to be learned.
  static std::string draft(std::string_view protocol, uint16_t port, bool learn_key) {
    const std::string key = protocol == "sftp" && !learn_key
                                ? R"(,"hostKeySha256":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")"
                                : "";
    return fmt::format(R"({{"profile":{{"id":"held","title":"Held","protocol":"{}","host":"127.0.0.1","port":{}{}}},)"
                       R"("username":"me","password":"pw"}})",
                       protocol, port, key);
  }

  TempDir dir_;
  fs::path profile_ = dir_.path() / "profile";
  fs::path media_ = dir_.path() / "media";
  HeldRequests held_;
  HeldRequests bodies_;  // replies held after their head
  test::TestTls tls_;
  test::FakeHttpServer gemini_;
  test::FakeHttpServer local_;
  test::FakeCloud cloud_;
  std::atomic<bool> offer_release_{false};
  std::atomic<bool> hold_bodies_{false};
  std::map<std::string, std::string> extra_env_;
  std::optional<Child> q_;
  int id_ = 0;
};

// A command waiting on a server that holds its request: the exit cuts the wait.
TEST_F(CallExitBridge, ACallWaitingOnAServerAnswersItsCancelAndDoesNotHoldTheExit) {
  struct Case {
    std::string command;
    // What the call needs first (with the program running); returns the call's args.
    std::function<std::string()> prepare;
    // The call waits on a Gemini reply that stalls after its head.
    bool mid_reply = false;
  };
  const auto add_key = [this] {
    const json::Value keys = ok_value(call("add_gemini_api_key", R"({"input":{"label":"Work","apiKey":"AIzaExitTestKey000000000000000000000000"}})"));
    return keys.as_array().empty() ? std::string() : keys.as_array().front().find("id")->as_string();
  };
  // A classification over the API whose answer stalls after its first byte.
  const auto classification = [&](std::string_view scope, json::Object request) {
    add_key();
    hold_bodies_ = true;
    json::Value settings = ok_value(call("get_ai_task_settings", fmt::format(R"({{"scope":"{}"}})", scope)));
    settings.as_object().insert("maxAttempts", json::Value(1));
    request.insert("aiSettings", std::move(settings));
    request.insert("transport", json::Value("api"));
    return json::write_compact(json::Object{{"request", json::Value(std::move(request))}});
  };
  add_photo("field");
  // Twelve long videos whose frames are slow to reach: a key frame only at the start.
  const fs::path long_video = dir_.path() / "long.mp4";
  media::test::ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=60", "-pix_fmt", "yuv420p",
                            "-c:v", "libx264", "-preset", "ultrafast", "-g", "1500", long_video.string()});
  std::vector<std::string> videos;
  for (int i = 0; i < 12; ++i) {
    videos.push_back(fmt::format("long-{}", i));
    fs::copy_file(long_video, media_ / (videos.back() + ".mp4"));
    add_asset(videos.back(), media_ / (videos.back() + ".mp4"), models::AssetType::Video);
  }
  const fs::path sheets = ProfileLayout(profile_).automation_inputs_dir() / "people-ai-sheets";
  const auto sheet_in_progress = [&] {
    std::error_code ec;
    for (fs::directory_iterator it(sheets, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().native().find(".work-") != std::string::npos) return true;
    return false;
  };
  const std::vector<Case> cases{
      {"check_gemini_api_key", [&] { return R"({"id":")" + add_key() + R"("})"; }},
      {"check_all_gemini_api_keys", [&] { add_key(); return std::string("{}"); }},
      {"list_ai_task_models",
       [&] {
         add_key();
         const json::Value settings = ok_value(call("get_ai_task_settings", R"({"scope":"categories"})"));
         return R"({"scope":"categories","settings":)" + json::write_compact(settings) + "}";
       }},
      {"list_local_ai_models", [&] { return R"({"settings":)" + json::write_compact(local_ai_settings()) + "}"; }},
      {"get_local_ai_reasoning_options",
       [&] { return R"({"settings":)" + json::write_compact(local_ai_settings()) + "}"; }},
      {"check_app_update", [] { return std::string("{}"); }},
      {"install_app_update",
       [&] {
         offer_release_ = true;
         return std::string(R"({"expectedVersion":"99.0.0"})");
       }},
      {"check_connector_updates", [] { return std::string("{}"); }},
      {"cloud_startup", [] { return std::string("{}"); }},
      {"classify_asset_categories",
       [&] {
         return classification(
             "categories",
             json::Object{{"assetId", json::Value("field")},
                          {"title", json::Value("Blue sky")},
                          {"description", json::Value("Clouds over a field")},
                          {"keywords", json::Array{json::Value("sky")}},
                          {"includeImage", json::Value(false)},
                          {"categories", *json::parse_json_value(ai::category_ai::builtin_category_taxonomy_json())}});
       },
       true},
      {"classify_asset_people",
       [&] {
         return classification("people",
                               json::Object{{"assetIds", json::Array{json::Value("field")}},
                                            {"requestId", json::Value("6f1c2d3e-4a5b-4c6d-8e7f-001122334455")}});
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    start();
    ASSERT_TRUE(q_->started());
    offer_release_ = false;
    hold_bodies_ = false;
    const std::string args = c.prepare();
    const std::size_t before = held_.arrived();
    const std::size_t bodies_before = bodies_.arrived();
    expect_cut_by_exit(c.command, args,
                       c.mid_reply ? for_a_second([&] { return bodies_.arrived() > bodies_before; })
                                   : std::function<bool()>([&] { return held_.arrived() > before; }),
                       kCancelled);
  }
  // The people media made ahead of a classification: the sheets of the videos.
  SCOPED_TRACE("prefetch_people_ai_media");
  start();
  ASSERT_TRUE(q_->started());
  expect_cut_by_exit("prefetch_people_ai_media", R"({"assetIds":)" + json::to_json(videos) + "}", sheet_in_progress,
                     kCancelled);
}

// A user's cancel of a Gemini API run while the service stalls in the middle of a
// reply (the upload's, the processing poll's, the answer's or an error's) settles
// the run at once, long before the server would let go, and the upload is still
// deleted.
TEST_F(CallExitBridge, AUsersCancelOfAnApiRunWhoseGeminiReplyStallsSettlesAtOnce) {
  struct Case {
    std::string name;
    test::GeminiRoute route;
    int status;
  };
  const std::vector<Case> cases{
      {"upload", test::GeminiRoute::upload_bytes, 200},
      {"processing poll", test::GeminiRoute::file_state, 200},
      {"answer", test::GeminiRoute::generate, 200},
      {"error reply", test::GeminiRoute::generate, 503},
  };
  add_photo("sea");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldRequests held;
    const fs::path tls_dir = dir_.path() / ("tls-" + std::to_string(&c - cases.data()));
    fs::create_directories(tls_dir);
    test::FakeGeminiService service(tls_dir);
    // Lets the stalled reply go before the service, which waits for it, is gone.
    struct Release {
      HeldRequests& held;
      ~Release() { held.release(); }
    } release{held};
    service.on(c.route, [held, status = c.status](const httplib::Request&, httplib::Response& res) {
      held.hold_body(res, status);
    });
    extra_env_["QUILLET_TEST_GEMINI_CA_FILE"] = service.endpoint().test_ca_file;
    extra_env_["QUILLET_TEST_GEMINI_PORT"] = std::to_string(service.endpoint().test_port);
    start();
    ASSERT_TRUE(q_->started());
    const std::string added =
        call("add_gemini_api_key", R"({"input":{"label":"Work","apiKey":"AIzaExitTestKey000000000000000000000000"}})");
    ASSERT_EQ(member_of(added, {"err"}), "<absent>") << added;
    const std::string started = call("start_gemini_run", R"({"request":{"assetIds":["sea"],"transport":"api"}})");
    const std::string job_id = member_of(started, {"ok", "job", "id"});
    ASSERT_NE(job_id, "<absent>") << started;

    bool cancelled = false;
    const auto note = [&](const std::string& line) {
      if (member_of(line, {"event"}) == "gemini-run-event" && member_of(line, {"payload", "type"}) == "run_cancelled")
        cancelled = true;
    };
    const auto stalled = std::chrono::steady_clock::now() + 60s;
    const auto waiting = for_a_second([&] { return held.arrived() > 0; });
    while (!waiting()) {
      ASSERT_LT(std::chrono::steady_clock::now(), stalled) << "the run never reached the stalled reply";
      if (auto line = q_->line(10ms)) note(*line);
    }
    const int id = ++id_;
    q_->send(fmt::format(R"({{"id":{},"cmd":"cancel_gemini_run","args":{{"jobId":"{}"}}}})", id, job_id));
    const std::string answered = q_->reply_to(id, note);
    EXPECT_EQ(member_of(answered, {"ok", "job", "state"}), "cancelling") << answered.substr(0, 300);
    // The server holds the reply for a minute; a cancel that waited for it would
    // not settle within this bound.
    const auto settled = std::chrono::steady_clock::now() + 20s;
    while (!cancelled && std::chrono::steady_clock::now() < settled)
      if (auto line = q_->line(10ms)) note(*line);
    EXPECT_TRUE(cancelled) << "the run did not settle while Gemini stalled";
    if (c.route != test::GeminiRoute::upload_bytes)
      EXPECT_EQ(service.requests(test::GeminiRoute::delete_file).size(), 1u) << "the upload was left on the service";
    q_->close_stdin();
    EXPECT_EQ(q_->wait(), 0);
    q_.reset();
  }
}

// The connection checks and folder listings of upload profiles, at the connect, at
// the SSH greeting (while the host key is learned, and with a pinned one), at the
// FTP greeting and in the TLS hello after AUTH TLS.
TEST_F(CallExitBridge, AHostTransferCheckWaitingOnItsHostAnswersItsCancelAndDoesNotHoldTheExit) {
  struct Case {
    std::string name;
    std::string command;
    std::string protocol;
    SilentPort::Kind port;
    bool learn_key;
    bool tls_hello = false;  // an FTPS server that never answers the TLS hello instead
  };
  const std::vector<Case> cases{
      {"sftp connect", "check_host_transfer_draft", "sftp", SilentPort::Unanswered, false},
      {"sftp connect", "list_host_transfer_folders", "sftp", SilentPort::Unanswered, false},
      {"sftp connect, key learned", "check_host_transfer_draft", "sftp", SilentPort::Unanswered, true},
      {"ssh greeting, key learned", "check_host_transfer_draft", "sftp", SilentPort::Mute, true},
      {"ssh greeting", "list_host_transfer_folders", "sftp", SilentPort::Mute, false},
      {"ftp greeting", "check_host_transfer_draft", "ftp", SilentPort::Mute, false},
      {"ftp greeting", "list_host_transfer_folders", "ftp", SilentPort::Mute, false},
      {"ftps tls hello", "check_host_transfer_draft", "ftps-explicit", SilentPort::Mute, false, true},
      {"ftps tls hello", "list_host_transfer_folders", "ftps-explicit", SilentPort::Mute, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.command);
    SilentPort host(c.port);
    const fs::path hello = dir_.path() / (c.command + "-hello");
    std::optional<test::FakeFtp> ftps;
    if (c.tls_hello) ftps.emplace("tls-hello", std::vector<std::string>{hello.string()});
    start();
    ASSERT_TRUE(q_->started());
    std::string args = R"({"draft":)" + draft(c.protocol, ftps ? ftps->port : host.port(), c.learn_key);
    args += c.command == "list_host_transfer_folders" ? R"(,"path":""})" : "}";
    expect_cut_by_exit(c.command, args, [&] { return ftps ? fs::exists(hello) : host.reached(); }, kTransferCancelled);
  }
}

// A commit, a strip or a direct write whose ExifTool has written the files and does
// not end: cut by the exit before its catalog commit, it is rolled back by the next
// start from its journal, and the drafts stay.
TEST_F(CallExitBridge, ACommitOrStripCutByTheExitIsRolledBackAtTheNextStartAndKeepsItsDrafts) {
  const std::vector<std::string> commands{"commit_metadata_drafts", "strip_other_metadata", "write_file_metadata",
                                          "write_file_metadata_many", "sync_compound_members"};
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    const fs::path written_mark = dir_.path() / (command + "-written");
    const fs::path exiftool = exiftool_that_holds_its_batch(command, written_mark);
    std::vector<std::string> ids;
    std::vector<fs::path> files;
    ASSERT_NO_FATAL_FAILURE(add_titled_photos(command, ids, files));
    extra_env_["QUILLET_EXIFTOOL_PATH"] = exiftool.string();
    start();
    ASSERT_TRUE(q_->started());
    const std::string args =
        command == "write_file_metadata"
            ? R"({"assetId":")" + ids[0] + R"(","metadataValue":{"assetId":")" + ids[0] +
                  R"(","title":"New","description":"","keywords":[]}})"
            : R"({"assetIds":)" + json::to_json(ids) + "}";
    expect_cut_by_exit(command, args, [&] { return fs::exists(written_mark); }, kCancelled);
    ASSERT_TRUE(fs::exists(written_mark));
    if (command == "commit_metadata_drafts" || command == "write_file_metadata") {
      EXPECT_EQ(test::exiftool_print(files.front(), "-XMP:Title"), "New");
    }
    EXPECT_FALSE(fs::is_empty(profile_ / "data" / "compound-recovery")) << "the cut write left no journal";

    extra_env_.erase("QUILLET_EXIFTOOL_PATH");
    start();
    ASSERT_TRUE(q_->started());
    EXPECT_EQ(member_of(call("initialize_app"), {"ok"}), "null");
    const json::Value drafts = ok_value(call("list_metadata_drafts"));
    for (const std::string& id : ids)
      EXPECT_NE(json::write_compact(drafts).find('"' + id + '"'), std::string::npos) << "draft of " << id << " lost";
    q_->close_stdin();
    EXPECT_EQ(q_->wait(), 0);
    q_.reset();
    for (const fs::path& file : files) EXPECT_EQ(test::exiftool_print(file, "-XMP:Title"), "Old") << file;
    EXPECT_TRUE(fs::is_empty(profile_ / "data" / "compound-recovery"));
  }
}

// A metadata write killed before its catalog commit, whose rollback the next start
// begins with an ExifTool that never answers: a commit's rewrite of the fields,
// which the exit cuts, and a video strip's restore from its byte copy, which runs
// on past the exit and ends at its bound. Either way the program is gone within the
// bound, no ExifTool it started outlives it, and the start after rolls the files
// back from the journal the cut rollback kept.
TEST_F(CallExitBridge, AStartUpRollbackWhoseExifToolNeverAnswersEndsWithTheProgram) {
  struct Case {
    std::string name;
    std::string command;
    bool video;
  };
  for (const Case& c : std::vector<Case>{{"commit", "commit_metadata_drafts", false},
                                         {"video-strip", "strip_other_metadata", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path written_mark = dir_.path() / (c.name + "-written");
    std::vector<std::string> ids;
    std::vector<fs::path> files;
    if (c.video) {
      const fs::path video = media_ / (c.name + ".mp4");
      media::test::ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=1", "-pix_fmt", "yuv420p",
                                "-c:v", "libx264", "-preset", "ultrafast", video.string()});
      test::exiftool_set(video, {"-XMP-dc:Title=Old"});
      ASSERT_NO_FATAL_FAILURE(add_asset(c.name, video, models::AssetType::Video));
      ids.push_back(c.name);
      files.push_back(video);
    } else {
      ASSERT_NO_FATAL_FAILURE(add_titled_photos(c.name, ids, files));
    }
    extra_env_["QUILLET_EXIFTOOL_PATH"] = exiftool_that_holds_its_batch(c.name, written_mark).string();
    start();
    ASSERT_TRUE(q_->started());
    q_->send(fmt::format(R"({{"id":1,"cmd":"{}","args":{{"assetIds":{}}}}})", c.command, json::to_json(ids)));
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(written_mark); }, 60s)) << "the write never got that far";
    ASSERT_EQ(::kill(q_->pid(), SIGKILL), 0);
    q_.reset();
    ASSERT_FALSE(fs::is_empty(profile_ / "data" / "compound-recovery")) << "the killed write left no journal";

    // Each run of the stand-in notes its pid, then never answers.
    const fs::path hung = dir_.path() / (c.name + "-hung");
    fs::create_directories(hung);
    extra_env_["QUILLET_EXIFTOOL_PATH"] =
        test::write_script(dir_.path() / (c.name + "-hung-exiftool"),
                           fmt::format("echo $$ > '{0}/'$$.tmp && mv '{0}/'$$.tmp '{0}/'$$\nexec sleep 60", hung.string()))
            .string();
    start();
    ASSERT_TRUE(q_->started());
    q_->send(R"({"id":1,"cmd":"initialize_app","args":{}})");
    ASSERT_TRUE(test::wait_until([&] { return !fs::is_empty(hung); }, 60s)) << "the rollback never started ExifTool";
    q_->close_stdin();
    EXPECT_EQ(q_->wait(kExitBound), 0) << "the program outlived the exit's bound";
    q_.reset();
    for (const auto& entry : fs::directory_iterator(hung)) {
      if (entry.path().extension() == ".tmp") continue;
      const pid_t exiftool = static_cast<pid_t>(std::stol(entry.path().filename().string()));
      EXPECT_TRUE(test::process_gone(exiftool)) << "the hung ExifTool " << exiftool << " outlived the program";
      if (test::process_running(exiftool)) ::kill(exiftool, SIGKILL);
    }

    extra_env_.erase("QUILLET_EXIFTOOL_PATH");
    start();
    ASSERT_TRUE(q_->started());
    EXPECT_EQ(member_of(call("initialize_app"), {"ok"}), "null");
    q_->close_stdin();
    EXPECT_EQ(q_->wait(), 0);
    q_.reset();
    for (const fs::path& file : files) EXPECT_EQ(test::exiftool_print(file, "-XMP:Title"), "Old") << file;
    EXPECT_TRUE(fs::is_empty(profile_ / "data" / "compound-recovery"));
  }
}

// A call whose outside tool never ends: ExifTool listing a file's tags or counting
// its extra ones, ffprobe measuring a video, and a category or people
// classification over either transport whose media wait on a tool: a proxy's
// ffmpeg or ExifTool, the contact sheet's ffprobe measure or ffmpeg frames, the
// local server's sheet of a video proxy. The exit kills the tool and the call
// answers its cancel error, not a failure of its media.
TEST_F(CallExitBridge, ACallWhoseToolDoesNotEndAnswersItsCancelAndDoesNotHoldTheExit) {
  struct Case {
    std::string command;
    std::string tool_variable;
    // The call's args, made once the program runs.
    std::function<std::string()> args;
    std::string name;  // tells apart rows of one command and tool
  };
  const fs::path photo = test::make_jpeg(media_ / "tags.jpg");
  const fs::path clip = media_ / "clip.mp4";
  test::write_text(clip, "not a real video");
  // A video the real ffprobe measures, so that its sheet gets as far as its frames.
  const fs::path film = media_ / "film.mp4";
  media::test::ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=2", "-pix_fmt", "yuv420p",
                            "-c:v", "libx264", "-preset", "ultrafast", film.string()});
  {
    db::CatalogPool pool(ProfileLayout(profile_).catalog_path());
    ASSERT_TRUE(db::save_asset(pool, {db::testing::asset_at("tags", media_.string(), photo.string())}).ok());
    ASSERT_TRUE(
        db::save_asset(pool, {db::testing::asset_at("clip", media_.string(), clip.string(), models::AssetType::Video)})
            .ok());
  }
  add_asset("film", film, models::AssetType::Video);
  const auto fixed = [](std::string args) { return [args] { return args; }; };
  const auto people = [&](std::string_view asset, std::string_view transport) {
    return fixed(fmt::format(R"({{"request":{{"assetIds":["{}"],"requestId":"7a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d",)"
                             R"("transport":"{}"}}}})",
                             asset, transport));
  };
  // With its image, one attempt, and the local server of the fixture.
  const auto category = [&](std::string asset, std::string transport) {
    return [this, asset, transport] {
      json::Value settings = ok_value(call("get_ai_task_settings", R"({"scope":"categories"})"));
      settings.as_object().insert("maxAttempts", json::Value(1));
      settings.as_object().insert("localAi", local_ai_settings());
      const json::Object request{
          {"assetId", json::Value(asset)},
          {"title", json::Value("Test card")},
          {"description", json::Value("Colour bars")},
          {"keywords", json::Array{json::Value("bars")}},
          {"includeImage", json::Value(true)},
          {"categories", *json::parse_json_value(ai::category_ai::builtin_category_taxonomy_json())},
          {"transport", json::Value(transport)},
          {"aiSettings", std::move(settings)}};
      return json::write_compact(json::Object{{"request", json::Value(request)}});
    };
  };
  const std::vector<Case> cases{
      {"get_all_metadata_tags", "QUILLET_EXIFTOOL_PATH", fixed(R"({"assetId":"tags"})"), ""},
      {"check_extra_metadata", "QUILLET_EXIFTOOL_PATH", fixed(R"({"assetIds":["tags"]})"), ""},
      {"probe_assets", "QUILLET_FFPROBE_PATH", fixed(R"({"assetIds":["clip"]})"), ""},
      {"classify_asset_people", "QUILLET_FFPROBE_PATH", people("clip", "api"), "api"},
      {"classify_asset_people", "QUILLET_FFPROBE_PATH", people("clip", "local"), "local"},
      {"classify_asset_people", "QUILLET_FFMPEG_PATH", people("film", "local"), "local"},
      {"classify_asset_people", "QUILLET_FFMPEG_PATH", people("film", "api"), "api"},
      {"classify_asset_people", "QUILLET_EXIFTOOL_PATH", people("tags", "local"), "local"},
      // The video's proxy is made by the row that gets past it, and reused by the
      // row after it.
      {"classify_asset_categories", "QUILLET_FFMPEG_PATH", category("film", "api"), "api-proxy"},
      {"classify_asset_categories", "QUILLET_FFPROBE_PATH", category("film", "local"), "local"},
      {"classify_asset_categories", "QUILLET_FFMPEG_PATH", category("film", "local"), "local-sheet"},
      {"classify_asset_categories", "QUILLET_EXIFTOOL_PATH", category("tags", "api"), "api"},
  };
  for (const Case& c : cases) {
    const std::string name = c.command + "-" + c.tool_variable + (c.name.empty() ? "" : "-" + c.name);
    SCOPED_TRACE(name);
    const fs::path began = dir_.path() / (name + "-began");
    extra_env_ = {{c.tool_variable, test::write_script(dir_.path() / (name + "-tool"),
                                                       fmt::format("touch '{}'\nexec sleep 60", began.string()))
                                        .string()}};
    start();
    ASSERT_TRUE(q_->started());
    expect_cut_by_exit(c.command, c.args(), [&] { return fs::exists(began); }, kCancelled);
  }
  extra_env_.clear();
}

// A connector install whose many large files take a while to write: the exit cuts
// it between two files. It answers its cancel error and leaves neither its staging
// folder nor any part of the version behind.
TEST_F(CallExitBridge, AConnectorInstallCutByTheExitAnswersItsCancelAndLeavesNothingInstalled) {
  const fs::path package = dir_.path() / "bulky.zip";
  connectors::test::write_bulky_package(package, 500, 512'000);

  const fs::path connectors_dir = profile_ / "automation" / "connectors";
  const auto staged = [&] {
    std::error_code ec;
    for (fs::directory_iterator it(connectors_dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with(".installing-")) return true;
    return false;
  };
  start();
  ASSERT_TRUE(q_->started());
  expect_cut_by_exit("install_automation_connector", R"({"request":{"packagePath":")" + package.string() + R"("}})",
                     staged, kCancelled);
  EXPECT_FALSE(staged()) << "the cut install left its staging folder";
  EXPECT_FALSE(fs::exists(connectors_dir / "bulky")) << "the cut install left part of its version";
}

}  // namespace
}  // namespace quillet::call_exit_test
