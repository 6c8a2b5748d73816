/*
 * Sends host transfer requests through run_connector_protocol, the way a connector's own messages
 * arrive, and compares the answers found in the shared log with exact JSON text. The fixture lays
 * out files and registers runs, request() builds one message from a common base, and answers()
 * waits for the log to fill and sorts the answers by request id. Profiles and runs have to be in
 * place before a request is sent. The table test uses cancelled runs, so an accepted request shows
 * as connector_cancelled without a server; the upload test lets the transfer go through to an FTP
 * server. A plain test calls the two path rules directly.
 */
#include "runner/automation_runner/host_transfer_requests.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "runner/automation_runner/runner_protocol_support.h"
#include "automation_secrets/secrets_store.h"
#include "db/destination/destination_jobs.h"
#include "db/destination/destination_test_support.h"
#include "lib/uuid.h"
#include "platform/test_support.h"
#include "support/missing_tool.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "transfer/host_transfer/ftp_server.h"
#include "transfer/host_transfer/home_folder.h"
#include "transfer/host_transfer/profiles.h"

namespace quillet::runner::automation_runner {
namespace {

namespace fs = std::filesystem;
using db::testing::ok;

// A delivery run whose profile "up" exists with a stored login. Its files: a1.jpg
// for asset a1, and meta.csv in the run's transfer-csv folder.
class HostTransferRequestTest : public testing::RunnerProtocolFixture {
 protected:
  // The files have to exist before any run is added, because the allowed paths are built from
  // root_, which is set last here.
  void SetUp() override {
    RunnerProtocolFixture::SetUp();
    test::write_text(files_ / "a1.jpg", "picture");
    test::write_text(files_ / "other.jpg", "other");
    test::write_text(files_ / "stray.csv", "a,b");
    test::write_text(files_ / "csv/meta.csv", "a,b");
    test::write_text(files_ / "csv/META.CSV", "a,b");
    // A folder whose name ends in .csv passes the checks on name and location, so only the check
    // for a regular file can refuse it.
    fs::create_directories(files_ / "csv/folder.csv");
    // The runs list only a1.jpg. A request that names this link is still accepted, which shows
    // that the local path is resolved before it is compared.
    fs::create_symlink(files_ / "a1.jpg", files_ / "link.jpg");
    // fs::canonical needs an existing folder and removes links from its path, so the paths in the
    // run's lists have the same form as a resolved request path.
    root_ = fs::canonical(files_.path());
  }

  // Stores the profile first and the login second, under the same id. Both steps go through ok(),
  // so a failed setup is not mistaken for a refused request.
  void save_profile(const std::string& id, std::uint16_t port, const std::string& folder, const std::string& user,
                    const std::string& password) {
    const automation_secrets::SecretStore store = automation_secrets::secret_store(services());
    ok(transfer::host_transfer::upsert_host_transfer_profile(
        pool(), store, models::HostTransferProfileInput{id, id, "ftp", "localhost", port, folder, {}, {}}));
    ok(transfer::host_transfer::store_host_transfer_credentials(pool(), store, id, user, password));
  }
  // Registers a run in which the base request is acceptable. `adjust` comes last, so it can take
  // back any of the defaults, as "no-csv" does with the csv folder.
  void add_delivery_run(const std::string& key, bool cancelled,
                        const std::function<void(RunnerProcess&)>& adjust = {}) {
    add_run(key, "destination_run", "d1", [&](RunnerProcess& p) {
      p.host_transfer = true;
      p.transfer_profile_id = "up";
      p.transfer_csv_dir = root_ / "csv";
      p.allowed_transfer_files["a1"] = {root_ / "a1.jpg"};
      // A listed asset with no files is a different case from an asset that is not listed at all;
      // the table tries both.
      p.allowed_transfer_files["empty"] = {};
      // The stop is requested before the first request arrives. A refused request still gets its
      // own error, so the two outcomes stay distinguishable.
      if (cancelled) p.cancel.request_stop();
      if (adjust) adjust(p);
    });
  }
  // A request from the base one (asset a1.jpg of a1), members replaced or, when
  // given as null, left out.
  json::Value request(const std::string& request_id, const json::Object& changes) {
    json::Object base{{"type", "host_transfer_request"}, {"requestId", request_id},       {"profileId", "up"},
                      {"assetId", "a1"},                 {"localPath", path("a1.jpg")}, {"remotePath", "a1.jpg"}};
    // Adds as well as replaces: "purpose" and "accountRoot" are not in the base, while a changed
    // "requestId" overrides the argument.
    for (const auto& [key, value] : changes) base[key] = value;
    json::Object out;
    // Because null means "leave out", a request with a JSON null as a member's value cannot be
    // built with this helper.
    for (const auto& [key, value] : base)
      if (!value.is_null()) out.insert(key, value);
    return out;
  }
  // Gives the path as it stands under files_, not resolved, unlike the root_ paths the runs are
  // given.
  std::string path(const std::string& name) { return (files_ / name).string(); }
  // The answer to each request id, once `count` answers have come.
  std::map<std::string, std::string> answers(std::size_t count) {
    // A timeout is recorded but does not end the function, so the answers that did come are still
    // returned and can be compared.
    EXPECT_TRUE(test::wait_until([&] { return log.with("send ").size() >= count; })) << log.with("send ").size();
    std::map<std::string, std::string> out;
    // The log is read again after the wait, so answers beyond `count` that have arrived by now are
    // included and show up in a size check by the caller.
    for (const std::string& line : log.with("send ")) {
      json::Value answer = *json::parse_json_value(line);
      EXPECT_EQ(*answer.find("type"), json::Value("host_transfer_result"));
      const std::string id = answer.find("requestId")->as_string();
      // Checked before the map is written, since a second answer under the same id would otherwise
      // silently replace the first.
      EXPECT_FALSE(out.contains(id)) << "answered twice: " << id;
      out[id] = json::write_compact(answer);
    }
    return out;
  }

  // Must be declared before xdg_, whose initialiser reads this folder's path. Both are members, so
  // XDG_CONFIG_HOME is set by the time SetUp runs.
  test::TempDir config_;
  test::ScopedEnv xdg_{"XDG_CONFIG_HOME", config_.path().string()};
  test::TempDir files_;
  // The resolved form of files_. It is empty until SetUp has finished.
  fs::path root_;
};

// Each run differs from "run" in one respect or has another mode, and each case changes the base
// request, so a refusal can be traced to a single rule. All requests are sent first and the
// answers matched by id afterwards, so their order does not matter.
TEST_F(HostTransferRequestTest, EveryRequestIsCheckedAgainstWhatTheRunWasStartedWith) {
  save_profile("up", 1, "", "user", "pw");
  // This profile is saved with a login too, so a request for it is refused for not being the run's
  // own profile, not because it is unknown.
  save_profile("other", 1, "", "user", "pw");
  add_delivery_run("run", true);  // accepted uploads stop at once: the run is cancelled
  add_delivery_run("no-csv", true, [](RunnerProcess& p) { p.transfer_csv_dir.reset(); });
  add_delivery_run("no-transfer", true, [](RunnerProcess& p) { p.host_transfer = false; });
  // The profile and the asset file match the base request here, yet a login run is still refused.
  add_run("login", "login", std::nullopt, [&](RunnerProcess& p) {
    p.transfer_profile_id = "up";
    p.allowed_transfer_files["a1"] = {root_ / "a1.jpg"};
  });
  // add_run has already set the run up as a destination run, so the mode is changed both in the
  // process and in its status.
  add_delivery_run("job-mode", true, [](RunnerProcess& p) {
    p.mode = RunMode::job;
    p.status.mode = "job";
  });

  const std::string accepted = R"("ok":false,"error":"connector_cancelled")";
  const std::string invalid = R"("ok":false,"error":"quillet:automationHostTransferInvalid")";
  // The raw string needs the delimiter x because the text itself contains a parenthesis followed
  // by a quote, which would end a plain one. Unlike `invalid`, this answer carries the system's
  // reason after the bar.
  const std::string missing =
      R"x("ok":false,"error":"quillet:automationHostTransferInvalid|No such file or directory (os error 2)")x";
  const std::string csv = "metadata_csv";
  std::string long_path = "/";
  while (long_path.size() < 32'768) long_path += std::string(200, 'p') + "/";
  // The loop adds 201 bytes a round to the first slash and ends at 1 + 164 * 201 = 32,965 bytes,
  // which is cut here to exactly 32,768. One more "p" then makes the over-long path of the table.
  long_path.resize(32'768);
  struct Case {
    std::string name;
    std::string key;
    json::Object changes;
    std::string answer;  // the answer's tail, or "" for none
  };
  // The three bad remote paths come with a local file that does not exist. They expect the plain
  // error, not `missing`, which fixes the order: the remote path is checked before the local one
  // is resolved. The text "true" as accountRoot is sent to "no-csv", where a real true is refused;
  // being accepted shows that a value that is not a boolean counts as not set.
  const std::vector<Case> cases = {
      {"asset file", "run", {}, accepted},
      {"through a link", "run", {{"localPath", path("link.jpg")}}, accepted},
      {"asset file to the account root", "run", {{"accountRoot", true}}, accepted},
      {"accountRoot not a boolean", "no-csv", {{"accountRoot", "true"}}, accepted},
      {"csv", "run", {{"purpose", csv}, {"localPath", path("csv/meta.csv")}, {"remotePath", "meta.csv"}}, accepted},
      {"csv to the account root", "run",
       {{"purpose", csv}, {"localPath", path("csv/meta.csv")}, {"remotePath", "meta.csv"}, {"accountRoot", true}},
       accepted},
      {"request id not a UUID", "run", {{"requestId", "req-1"}}, ""},
      {"request id missing", "run", {{"requestId", nullptr}}, ""},
      {"profile id missing", "run", {{"profileId", nullptr}}, invalid},
      {"profile id too long", "run", {{"profileId", std::string(101, 'p')}}, invalid},
      {"asset id too long", "run", {{"assetId", std::string(501, 'a')}}, invalid},
      {"local path empty", "run", {{"localPath", ""}}, invalid},
      {"local path not a text", "run", {{"localPath", 5}}, invalid},
      {"local path of 32,769 bytes", "run", {{"localPath", long_path + "p"}}, invalid},
      {"remote path too long", "run", {{"remotePath", std::string(1001, 'r')}}, invalid},
      {"remote path with a backslash", "run", {{"remotePath", "in\\a1.jpg"}, {"localPath", path("nope")}}, invalid},
      {"remote path climbing", "run", {{"remotePath", "../a1.jpg"}, {"localPath", path("nope")}}, invalid},
      {"remote path absolute", "run", {{"remotePath", "/a1.jpg"}, {"localPath", path("nope")}}, invalid},
      {"local path missing", "run", {{"localPath", path("nope.jpg")}}, missing},
      {"another profile that exists", "run", {{"profileId", "other"}}, invalid},
      {"asset not in the run", "run", {{"assetId", "a2"}}, invalid},
      {"asset without files", "run", {{"assetId", "empty"}}, invalid},
      {"file of no asset", "run", {{"localPath", path("other.jpg")}}, invalid},
      {"csv named differently", "run",
       {{"purpose", csv}, {"localPath", path("csv/meta.csv")}, {"remotePath", "in/meta.csv"}}, invalid},
      {"csv upper-case extension", "run",
       {{"purpose", csv}, {"localPath", path("csv/META.CSV")}, {"remotePath", "META.CSV"}}, invalid},
      {"csv outside the csv folder", "run",
       {{"purpose", csv}, {"localPath", path("stray.csv")}, {"remotePath", "stray.csv"}}, invalid},
      {"csv that is a folder", "run",
       {{"purpose", csv}, {"localPath", path("csv/folder.csv")}, {"remotePath", "folder.csv"}}, invalid},
      {"csv of an asset not in the run", "run",
       {{"purpose", csv}, {"assetId", "a2"}, {"localPath", path("csv/meta.csv")}, {"remotePath", "meta.csv"}},
       invalid},
      {"account root without csv folder", "no-csv", {{"accountRoot", true}}, invalid},
      {"csv to the account root without csv folder", "no-csv",
       {{"purpose", csv}, {"localPath", path("csv/meta.csv")}, {"remotePath", "meta.csv"}, {"accountRoot", true}},
       invalid},
      {"run without host transfers", "no-transfer", {}, invalid},
      {"login run", "login", {}, invalid},
      {"metadata run", "job-mode", {}, invalid},
  };
  // Holds pointers into `cases`, which is const and outlives the map, so they stay valid.
  std::map<std::string, const Case*> by_id;
  for (const Case& c : cases) {
    const std::string id = new_uuid_v4();
    run_connector_protocol(runner(), c.key, request(id, c.changes));
    // Cases without an answer are left out here, so an answer to one of them would make the count
    // below too high.
    if (!c.answer.empty()) by_id[id] = &c;
  }
  // The 32,768-byte path passes the length check and fails where the system resolves it.
  const std::string at_limit = new_uuid_v4();
  run_connector_protocol(runner(), "run", request(at_limit, {{"localPath", long_path}}));

  // One more than the table's answers, for the request at the length limit.
  const std::map<std::string, std::string> got = answers(by_id.size() + 1);
  EXPECT_EQ(got.size(), by_id.size() + 1);
  for (const auto& [id, c] : by_id) {
    const auto found = got.find(id);
    // Has to end the test on failure, because the next line reads through the iterator.
    ASSERT_NE(found, got.end()) << c->name;
    // Doubled braces are how fmt writes a single one. Comparing the whole text also catches extra
    // members in the answer.
    EXPECT_EQ(found->second, fmt::format(R"({{"type":"host_transfer_result","requestId":"{}",{}}})", id, c->answer))
        << c->name;
  }
  // Only the part up to the bar is fixed; the reason after it is left to the system.
  EXPECT_TRUE(got.at(at_limit).find(R"("error":"quillet:automationHostTransferInvalid|)") != std::string::npos)
      << got.at(at_limit);
  // Requests are answered, never forwarded.
  EXPECT_EQ(log.with("automation-runner-event ").size(), 0u);
}

TEST(HostTransferRules, MetadataCsvMustSitInTheCsvFolderUnderItsOwnName) {
  test::TempDir dir;
  test::write_text(dir / "csv/meta.csv", "x");
  // The rules are given resolved paths here, and fs::canonical needs the file to exist, so it is
  // written first.
  const fs::path file = fs::canonical(dir / "csv/meta.csv");
  const fs::path folder = file.parent_path();
  EXPECT_TRUE(is_allowed_metadata_csv(folder, file, "meta.csv"));
  // A trailing slash, or "//." in the next line, still names the same folder, so the folder is not
  // compared as plain text.
  EXPECT_TRUE(is_allowed_metadata_csv(folder.string() + "/", file, "meta.csv"));
  EXPECT_TRUE(is_allowed_metadata_csv(folder.string() + "//.", file, "meta.csv"));
  EXPECT_FALSE(is_allowed_metadata_csv(std::nullopt, file, "meta.csv"));
  // The file has to sit directly in the csv folder; lying somewhere below it is not enough.
  EXPECT_FALSE(is_allowed_metadata_csv(folder.parent_path(), file, "meta.csv"));
  // The remote name must equal the file name exactly, even where another spelling would lead to
  // the same place.
  EXPECT_FALSE(is_allowed_metadata_csv(folder, file, "./meta.csv"));
  // Folder and name agree, so this one is refused only because the file does not exist.
  EXPECT_FALSE(is_allowed_metadata_csv(folder, folder / "gone.csv", "gone.csv"));

  const std::set<fs::path> files = {file};
  const std::set<fs::path> none;
  EXPECT_TRUE(is_allowed_asset_file(RunMode::destination_run, "up", "up", &files, file));
  EXPECT_FALSE(is_allowed_asset_file(RunMode::destination_run, "up", "UP", &files, file));
  EXPECT_FALSE(is_allowed_asset_file(RunMode::destination_run, std::nullopt, "up", &files, file));
  // An empty set stands for an asset without files, and the null pointer in the next line for an
  // asset the run does not have. Both refuse.
  EXPECT_FALSE(is_allowed_asset_file(RunMode::destination_run, "up", "up", &none, file));
  EXPECT_FALSE(is_allowed_asset_file(RunMode::destination_run, "up", "up", nullptr, file));
  EXPECT_FALSE(is_allowed_asset_file(RunMode::login, "up", "up", &files, file));
}

class HostTransferUploadRunTest : public HostTransferRequestTest {
 protected:
  void SetUp() override {
    HostTransferRequestTest::SetUp();
    // server_ is a member and so already constructed, which is why its skip reason can be read
    // here.
    if (!server_.skip_reason.empty()) QUILLET_SKIP_MISSING(server_.skip_reason);
    home_.add("in");
    home_.give_to_user();
  }
  void TearDown() override {
    // The server's log is printed only after a failure, where it can explain a refused login or
    // upload.
    if (HasFailure()) std::cerr << "vsftpd said:\n" << server_.log();
    HostTransferRequestTest::TearDown();
  }
  test::FtpServer server_;
  test::HomeFolder home_;
};

// Follows two uploads from request to stored file, then checks that their progress passed through
// the run to the database and the event log.
TEST_F(HostTransferUploadRunTest, AcceptedUploadsReachTheServerAndReportThroughTheRun) {
  // The profile's folder ends in "/in", so the remote path a1.jpg of the request ends up as
  // in/a1.jpg below the home folder.
  save_profile("up", server_.port, home_.name() + "/in", test::kSftpUser, test::sftp_password());
  // The row for job d1 has to exist with its item a1 queued, because the upload's progress is
  // later read back from that item's state.
  ok(db::insert_destination_job_row(pool(), db::testing::destination_job("d1", {{"a1", "queued"}})));
  add_delivery_run("run", false);
  const std::string picture = std::string(300'000, 'x');
  // Replaces the small file from SetUp under the same path, so it is still the one allowed for a1.
  // Its 300,000 bytes come back in the result and in the progress.
  test::write_text(files_ / "a1.jpg", picture);

  // Two at once: each answered on its own, in whatever order they finish.
  const std::string asset_id = new_uuid_v4();
  const std::string csv_id = new_uuid_v4();
  run_connector_protocol(runner(), "run", request(asset_id, {}));
  run_connector_protocol(
      runner(), "run",
      request(csv_id, {{"purpose", "metadata_csv"}, {"localPath", path("csv/meta.csv")}, {"remotePath", "meta.csv"}}));
  const std::map<std::string, std::string> got = answers(2);
  // The answer gives the path on the server with the profile's folder in front, not the remote
  // path as it was requested.
  EXPECT_EQ(got.at(asset_id),
            fmt::format(R"({{"type":"host_transfer_result","requestId":"{}","ok":true,"result":)"
                        R"({{"bytes":300000,"remotePath":"{}/in/a1.jpg"}}}})",
                        asset_id, home_.name()));
  EXPECT_EQ(got.at(csv_id), fmt::format(R"({{"type":"host_transfer_result","requestId":"{}","ok":true,"result":)"
                                        R"({{"bytes":3,"remotePath":"{}/in/meta.csv"}}}})",
                                        csv_id, home_.name()));
  // Reads the files from the server's home folder on disk, so the content is checked apart from
  // what the answers claim.
  EXPECT_EQ(test::read_text(home_.path() / "in/a1.jpg"), picture);
  EXPECT_EQ(test::read_text(home_.path() / "in/meta.csv"), "a,b");

  // The progress went through the run like the connector's own messages: the item
  // is uploading, the front end saw the start and the end, before the answer.
  EXPECT_EQ(db::testing::text_of(db_, "SELECT state FROM destination_job_items WHERE job_id='d1'"), "uploading");
  // Events carry the asset id and the answer carries only the request id, so both are searched
  // for. The lines keep the order of the log.
  std::vector<std::string> asset_lines;
  for (const std::string& line : log.lines())
    if (line.find("\"assetId\":\"a1\"") != std::string::npos || line.find(asset_id) != std::string::npos)
      asset_lines.push_back(line);
  // The start, the final progress and the answer make three. The check also protects the index
  // size() - 2 below.
  ASSERT_GE(asset_lines.size(), 3u);
  EXPECT_NE(asset_lines.front().find(
                R"("payload":{"type":"destination_upload_started","assetId":"a1","transport":"host-transfer"})"),
            std::string::npos)
      << asset_lines.front();
  // The line just before the answer has to be the 100% progress, so no progress arrives after the
  // request is answered.
  EXPECT_NE(asset_lines[asset_lines.size() - 2].find(R"("totalBytes":300000,"percent":100})"), std::string::npos);
  EXPECT_TRUE(asset_lines.back().starts_with("send "));
  const std::vector<std::string> events = log.with("automation-runner-event ");
  // The CSV reports its progress as log messages. They may fall anywhere among the asset's events,
  // so any position is accepted.
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const std::string& e) {
    return e.find(R"("payload":{"type":"log","message":"Metadata CSV transfer: 100%"})") != std::string::npos;
  }));
}

}  // namespace
}  // namespace quillet::runner::automation_runner
