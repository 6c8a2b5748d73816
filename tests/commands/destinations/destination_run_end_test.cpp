// A delivery run that ends while the program cannot write its catalog: its
// connector has delivered, then the job's end is refused for a moment (a trigger
// placed from outside on the job's write, the catalog's disk full, the real
// program held to a file size of one byte), then let go again; or the program
// stops meanwhile and is started anew on the same profile. What the front end is
// told and reads at each step, as a user would see it.

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "commands/delivery_program_fixture.h"
#include "delivery/delivery_jobs/delivery_job_fixture.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "support/child.h"
#include "support/file_size_limit.h"
#include "support/missing_tool.h"
#include "support/small_disk.h"
#include "support/wait.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kEndAssetA = "5d6e7f80-1a2b-4c3d-8e4f-506172839405";
constexpr const char* kEndAssetB = "6e7f8091-2b3c-4d4e-9f50-617283940516";
constexpr const char* kFull = "database or disk is full";

// Counts its runs in the job folder and commits a; then, once the test has left a
// file "go" beside the result, writes a result in which b's upload is confirmed too
// (only the result knows it) and ends well. A "go" that says "invalid" makes the
// result another job's.
constexpr const char* kHeldEndConnector = R"JS(
import { appendFile, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
export async function run({ runPath, runtime, emit }) {
  const job = JSON.parse(await readFile(runPath, 'utf8'));
  const folder = path.dirname(job.resultPath);
  await appendFile(path.join(folder, 'connector-runs'), 'run\n');
  const [a, b] = job.assets.map((asset) => asset.assetId);
  const remoteA = { assetId: 'SS-A-1', page: null, postcondition: 'verified' };
  await runtime.destination.commit({ assetId: a, state: 'uploaded', remote: remoteA });
  emit({ type: 'test_waiting_to_end' });
  let go;
  for (;;) {
    try { go = await readFile(path.join(folder, 'go'), 'utf8'); break; }
    catch { await new Promise((r) => setTimeout(r, 20)); }
  }
  await writeFile(job.resultPath, JSON.stringify({
    schema: 'quillet-destination-result', version: 2, jobId: go === 'invalid' ? 'another-job' : job.jobId,
    destinationId: job.destinationId, accountId: job.accountId, operation: job.operation, state: 'uploaded',
    error: null,
    items: [
      { assetId: a, state: 'uploaded', errors: [], warnings: [], remote: remoteA },
      { assetId: b, state: 'uploaded', errors: [], warnings: [],
        remote: { assetId: 'SS-B-2', page: null, postcondition: 'verified' } },
    ],
  }));
}
)JS";

// Counts its runs and waits, as the held connector does, for "go"; then commits a
// alone, and ends without a result (a commit the program does not save ends the
// run).
constexpr const char* kLateCommitConnector = R"JS(
import { appendFile, readFile } from 'node:fs/promises';
import path from 'node:path';
export async function run({ runPath, runtime, emit }) {
  const job = JSON.parse(await readFile(runPath, 'utf8'));
  const folder = path.dirname(job.resultPath);
  await appendFile(path.join(folder, 'connector-runs'), 'run\n');
  emit({ type: 'test_waiting_to_end' });
  for (;;) {
    try { await readFile(path.join(folder, 'go'), 'utf8'); break; }
    catch { await new Promise((r) => setTimeout(r, 20)); }
  }
  const remote = { assetId: 'SS-A-1', page: null, postcondition: 'verified' };
  await runtime.destination.commit({ assetId: job.assets[0].assetId, state: 'uploaded', remote });
}
)JS";

// How the catalog refuses the job's end.
enum class Refusal { trigger, full_disk, file_size };

std::string payload_type(const json::Value& line) {
  const json::Value* payload = line.find("payload") ? line.find("payload")->find("payload") : nullptr;
  const json::Value* type = payload ? payload->find("type") : nullptr;
  return type && type->is_string() ? type->as_string() : std::string();
}

std::string text_at(const json::Value& value, std::string_view key) {
  const json::Value* found = value.find(key);
  return found ? json::write_compact(*found) : "<none>";
}

// The real program on the fixture's profile, with every runner event it has sent.
class Session {
 public:
  explicit Session(const std::function<quillet::testing::Child()>& start) : child_(start()) {}
  quillet::testing::Child& child() { return child_; }

  // The next runner event of the type, read from what comes; none once the run's
  // process has ended without it (unless it is what is awaited) or on a time-out.
  std::optional<json::Value> next_event(std::string_view type) {
    while (const std::optional<std::string> line = child_.line(60s)) {
      Result<json::Value> event = json::parse_json_value(*line);
      if (!event) continue;
      seen_.push_back(*event);
      if (payload_type(*event) == type) return *event;
      if (payload_type(*event) == "process_exit") return std::nullopt;
    }
    return std::nullopt;
  }
  // The runner events of the type sent so far.
  std::vector<json::Value> events(std::string_view type) const {
    std::vector<json::Value> out;
    for (const json::Value& event : seen_)
      if (payload_type(event) == type) out.push_back(*event.find("payload")->find("payload"));
    return out;
  }
  // The command's reply; the events before it are kept.
  json::Value call(std::string_view cmd, const std::string& args) {
    const int id = ++id_;
    child_.send("{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + std::string(cmd) + "\",\"args\":" + args + "}");
    Result<json::Value> reply = json::parse_json_value(child_.reply_to(id, [this](const std::string& line) {
      if (Result<json::Value> event = json::parse_json_value(line)) seen_.push_back(*event);
    }));
    return reply ? *reply : json::Value();
  }
  json::Value ok_of(std::string_view cmd, const std::string& args) {
    const json::Value reply = call(cmd, args);
    return reply.find("ok") ? *reply.find("ok") : json::Value();
  }
  std::string error_of(std::string_view cmd, const std::string& args) {
    const json::Value reply = call(cmd, args);
    return reply.find("err") ? reply.find("err")->as_string() : json::write_compact(reply);
  }

 private:
  quillet::testing::Child child_;
  std::vector<json::Value> seen_;
  int id_ = 10;
};

class DestinationRunEnd : public quillet::testing::DeliveryProgramFixture {
 protected:
  // A job of a and b through the connector (the held one), made before the program
  // starts.
  void make_job(const char* connector = kHeldEndConnector) {
    place_connector("sstk", "shutterstock", {"upload"}, {"destination-safe-retry-v1"}, {{"main.mjs", connector}});
    photo(kEndAssetA, "a.jpg");
    photo(kEndAssetB, "b.jpg");
    account_id_ = seeded_account("shutterstock");
    request_ = request_of(std::string(kEndAssetA) + R"(",")" + kEndAssetB);
    const json::Value created = ok_value(call("create_destination_job", request_));
    ASSERT_TRUE(created.find("id"));
    job_id_ = created.find("id")->as_string();
    job_args_ = R"({"jobId":")" + job_id_ + R"("})";
    folder_ = services().profile().destination_jobs_dir() / job_id_;
    let_go_of_profile();
  }
  // An upload of the assets (their ids joined by `","`) to the fixture's account.
  std::string request_of(const std::string& asset_ids) const {
    return R"({"request":{"assetIds":[")" + asset_ids + R"("],"accountId":")" + account_id_ +
           R"(","operation":"upload"}})";
  }
  // The program started, its queue started, and the run held at its end.
  std::unique_ptr<Session> start() {
    return std::make_unique<Session>([this] { return program(); });
  }
  std::unique_ptr<Session> run_to_its_end() {
    std::unique_ptr<Session> session = start();
    if (!session->child().started()) return nullptr;
    session->child().send(R"({"id":1,"cmd":"start_destination_queue","args":{}})");
    if (!session->next_event("test_waiting_to_end")) return nullptr;
    return session;
  }
  // Lets the connector write its result and end.
  void go(std::string_view what = "") {
    test::write_text(folder_ / "go.tmp", std::string(what));
    fs::rename(folder_ / "go.tmp", folder_ / "go");
  }
  db::Connection catalog() {
    db::Connection c = db::testing::open_db(path_);
    EXPECT_TRUE(c.set_busy_timeout(10000).ok());
    return c;
  }
  void refuse_state(std::string_view state) {
    db::Connection c = catalog();
    db::testing::exec_ok(c, std::string("CREATE TRIGGER refuse_end BEFORE UPDATE OF state ON destination_jobs "
                                        "WHEN NEW.state = '") +
                                std::string(state) + "' BEGIN SELECT RAISE(ABORT, '" + kFull + "'); END");
  }
  void allow_states() {
    db::Connection c = catalog();
    db::testing::exec_ok(c, "DROP TRIGGER refuse_end");
  }
  // Every marker the program records is refused while this stands.
  void refuse_markers() {
    db::Connection c = catalog();
    db::testing::exec_ok(c, std::string("CREATE TRIGGER refuse_markers BEFORE INSERT ON asset_ims_markers "
                                        "BEGIN SELECT RAISE(ABORT, '") +
                                kFull + "'); END");
  }
  void allow_markers() {
    db::Connection c = catalog();
    db::testing::exec_ok(c, "DROP TRIGGER refuse_markers");
  }
  // The catalog's folder moved onto a small disk of the test's own, which the test
  // and the programs it starts see in its place.
  bool data_on_small_disk(std::optional<test::SmallDisk>& disk) {
    const fs::path data = dir_.path() / "data";
    const fs::path aside = dir_.path() / "data.aside";
    fs::rename(data, aside);
    disk.emplace(data, 32 << 20);
    if (!disk->ready()) return false;
    fs::copy(aside, data, fs::copy_options::recursive);
    return true;
  }
  // Items as "state:remoteAssetId".
  static std::vector<std::string> items_of(const json::Value& job) {
    std::vector<std::string> items;
    if (const json::Value* list = job.find("items"))
      for (const json::Value& item : list->as_array())
        items.push_back(item.find("state")->as_string() + ":" + json::write_compact(*item.find("remoteAssetId")));
    return items;
  }
  // The warnings of the job's item of the asset, as the job reads in `session`.
  static std::string warnings_of(Session& session, const std::string& job_args, std::string_view asset_id) {
    const json::Value job = session.ok_of("get_destination_job", job_args);
    if (const json::Value* list = job.find("items"))
      for (const json::Value& item : list->as_array())
        if (item.find("assetId") && item.find("assetId")->as_string() == asset_id)
          return text_at(item, "warnings");
    return "<no item>";
  }
  std::vector<std::string> markers() {
    db::Connection c = catalog();
    return db::testing::rows_of(c, "SELECT asset_id || ':' || marker_name FROM asset_ims_markers ORDER BY 1");
  }
  std::vector<std::string> both_marked() const {
    return {std::string(kEndAssetA) + ":upload", std::string(kEndAssetB) + ":upload"};
  }

  std::string account_id_;
  std::string request_;
  std::string job_id_;
  std::string job_args_;
  fs::path folder_;
};

struct RefusalCase {
  const char* name;
  Refusal refusal;
  const char* cause;     // in why the end is not stored
  const char* kept_row;  // the job's state while refused

  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class RefusedDestinationRunEnd : public DestinationRunEnd, public ::testing::WithParamInterface<RefusalCase> {};

// Refused for a moment after the connector delivered, the end is kept and told
// with the state the result gives, the job meanwhile keeps its row active (no
// second job, no retry, no cancel), and once the catalog takes writes again the
// job lands as its result says, with one marker per asset, and that is told too.
TEST_P(RefusedDestinationRunEnd, LandsAsItsResultSays) {
  const RefusalCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(make_job());
  std::optional<test::SmallDisk> disk;
  if (c.refusal == Refusal::full_disk && !data_on_small_disk(disk))
    QUILLET_SKIP_MISSING("a small disk of the test's own: " + disk->error());
  std::unique_ptr<Session> session = run_to_its_end();
  ASSERT_TRUE(session) << "the run never got to its end";
  quillet::testing::Child& q = session->child();

  switch (c.refusal) {
    case Refusal::trigger: refuse_state("uploaded"); break;
    case Refusal::full_disk: ASSERT_TRUE(disk->fill()); break;
    case Refusal::file_size: ASSERT_TRUE(test::limit_file_size(q.pid(), 1)); break;
  }
  go();
  // Told at once: which job's end is not stored, what it is to read, and why.
  const std::optional<json::Value> unsaved = session->next_event("destination_job_end_not_saved");
  ASSERT_TRUE(unsaved) << "no word of the end that was not stored";
  const json::Value& what = *unsaved->find("payload")->find("payload");
  EXPECT_EQ(text_at(what, "jobId"), "\"" + job_id_ + "\"");
  EXPECT_EQ(text_at(what, "state"), R"("uploaded")");
  EXPECT_EQ(text_at(what, "error"), "null");
  const std::string cause = what.find("message") ? what.find("message")->as_string() : "";
  EXPECT_NE(cause.find(c.cause), std::string::npos) << cause;
  ASSERT_TRUE(session->next_event("process_exit"));

  // The runner shows the run ended as its result says, and why that is not on the
  // job yet; the job still shows a run, and what that forbids holds.
  const json::Value status = session->ok_of("get_automation_runner_status", "{}");
  EXPECT_EQ(text_at(status, "active"), "false");
  EXPECT_EQ(text_at(status, "state"), R"("uploaded")");
  EXPECT_EQ(text_at(status, "message"), json::write_compact(json::Value(cause)));
  EXPECT_EQ(text_at(session->ok_of("get_destination_job", job_args_), "state"), "\"" + std::string(c.kept_row) + "\"");
  EXPECT_EQ(session->error_of("create_destination_job", request_), "quillet:destinationAssetAlreadyQueued");
  EXPECT_EQ(session->error_of("retry_destination_job", job_args_), "quillet:destinationRetryUnavailable");
  EXPECT_EQ(session->error_of("cancel_destination_job", job_args_), "quillet:destinationJobNotQueued");

  // Room again: the kept end lands without a restart, and is told.
  switch (c.refusal) {
    case Refusal::trigger: allow_states(); break;
    case Refusal::full_disk: disk->free_space(); break;
    case Refusal::file_size: ASSERT_TRUE(test::limit_file_size(q.pid(), RLIM_INFINITY)); break;
  }
  const std::optional<json::Value> saved = session->next_event("destination_job_end_saved");
  ASSERT_TRUE(saved) << "no word of the end once stored";
  EXPECT_EQ(json::write_compact(*saved->find("payload")->find("payload")),
            R"({"type":"destination_job_end_saved","jobId":")" + job_id_ + R"(","state":"uploaded"})");
  const json::Value job = session->ok_of("get_destination_job", job_args_);
  EXPECT_EQ(text_at(job, "state"), R"("uploaded")") << json::write_compact(job);
  EXPECT_EQ(text_at(job, "error"), "null");
  EXPECT_EQ(items_of(job), (std::vector<std::string>{R"(uploaded:"SS-A-1")", R"(uploaded:"SS-B-2")"}));
  const json::Value landed = session->ok_of("get_automation_runner_status", "{}");
  EXPECT_EQ(text_at(landed, "state"), R"("uploaded")");
  EXPECT_EQ(text_at(landed, "message"), "null");
  EXPECT_EQ(session->error_of("retry_destination_job", job_args_), "quillet:destinationRetryUnavailable");
  EXPECT_EQ(session->events("destination_job_end_not_saved").size(), 1u);
  EXPECT_EQ(session->events("destination_job_end_saved").size(), 1u);
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);

  // Nothing was sent twice, and each upload is known to the catalog once, though
  // a's receipt and the result both name it and the result was applied again.
  EXPECT_EQ(test::read_text(folder_ / "connector-runs"), "run\n");
  EXPECT_EQ(markers(), both_marked());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedDestinationRunEnd,
    ::testing::Values(RefusalCase{"Trigger", Refusal::trigger, kFull, "result_pending"},
                      RefusalCase{"FullDisk", Refusal::full_disk, kFull, "running"},
                      RefusalCase{"FileSizeLimit", Refusal::file_size, "File too large (os error 27)", "running"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// The connector delivered both photos, and the catalog refuses markers as the
// result is applied: the job lands as its result says, the photo whose marker is
// refused with the marker warning, and it counts as delivered all the same (a new
// job for it is refused as if its marker were there). Once the catalog takes the
// marker again, it lands without a restart and the warning goes; nothing was sent
// twice.
TEST_F(DestinationRunEnd, ARefusedMarkerOfTheResultLandsWhileTheProgramRuns) {
  ASSERT_NO_FATAL_FAILURE(make_job());
  std::unique_ptr<Session> session = run_to_its_end();
  ASSERT_TRUE(session) << "the run never got to its end";
  // a's commit has marked it; b is known to the result alone.
  refuse_markers();
  go();
  ASSERT_TRUE(session->next_event("process_exit"));
  const json::Value job = session->ok_of("get_destination_job", job_args_);
  EXPECT_EQ(text_at(job, "state"), R"("uploaded")") << json::write_compact(job);
  EXPECT_EQ(text_at(job, "error"), "null");
  EXPECT_EQ(items_of(job), (std::vector<std::string>{R"(uploaded:"SS-A-1")", R"(uploaded:"SS-B-2")"}));
  EXPECT_EQ(warnings_of(*session, job_args_, kEndAssetB), R"(["local_upload_marker_not_saved"])");
  EXPECT_EQ(markers(), std::vector<std::string>{std::string(kEndAssetA) + ":upload"});
  EXPECT_EQ(session->error_of("create_destination_job", request_of(kEndAssetB)),
            "quillet:destinationAlreadyUploaded");

  allow_markers();
  EXPECT_TRUE(test::wait_until([&] { return markers() == both_marked(); })) << "b's marker never landed";
  EXPECT_TRUE(test::wait_until([&] { return warnings_of(*session, job_args_, kEndAssetB) == "[]"; }))
      << warnings_of(*session, job_args_, kEndAssetB);
  EXPECT_EQ(text_at(session->ok_of("get_destination_job", job_args_), "state"), R"("uploaded")");
  EXPECT_EQ(session->error_of("create_destination_job", request_of(kEndAssetB)),
            "quillet:destinationAlreadyUploaded");
  session->child().close_stdin();
  EXPECT_EQ(session->child().wait(), 0);
  EXPECT_EQ(test::read_text(folder_ / "connector-runs"), "run\n");
  EXPECT_EQ(markers(), both_marked());
}

// The catalog refuses a's marker when the connector commits a, which ends the run
// before any result, and again when the run's end replays the receipt, so nothing
// else records it. a counts as delivered all the same, and once the catalog takes
// the marker it lands without a restart and its item's warning goes.
TEST_F(DestinationRunEnd, AMarkerTheReceiptsCouldNotRecordLandsWhileTheProgramRuns) {
  ASSERT_NO_FATAL_FAILURE(make_job(kLateCommitConnector));
  std::unique_ptr<Session> session = run_to_its_end();
  ASSERT_TRUE(session) << "the run never got to its commit";
  refuse_markers();
  go();
  ASSERT_TRUE(session->next_event("process_exit"));
  const json::Value job = session->ok_of("get_destination_job", job_args_);
  EXPECT_EQ(text_at(job, "state"), R"("failed")") << json::write_compact(job);
  EXPECT_EQ(items_of(job), (std::vector<std::string>{R"(uploaded:"SS-A-1")", "queued:null"}));
  EXPECT_EQ(warnings_of(*session, job_args_, kEndAssetA), R"(["local_upload_marker_not_saved"])");
  EXPECT_EQ(markers(), std::vector<std::string>{});
  EXPECT_EQ(session->error_of("create_destination_job", request_of(kEndAssetA)),
            "quillet:destinationAlreadyUploaded");

  allow_markers();
  const std::vector<std::string> a_marked{std::string(kEndAssetA) + ":upload"};
  EXPECT_TRUE(test::wait_until([&] { return markers() == a_marked; })) << "a's marker never landed";
  EXPECT_TRUE(test::wait_until([&] { return warnings_of(*session, job_args_, kEndAssetA) == "[]"; }))
      << warnings_of(*session, job_args_, kEndAssetA);
  EXPECT_EQ(session->error_of("create_destination_job", request_of(kEndAssetA)),
            "quillet:destinationAlreadyUploaded");
  session->child().close_stdin();
  EXPECT_EQ(session->child().wait(), 0);
  EXPECT_EQ(test::read_text(folder_ / "connector-runs"), "run\n");
  EXPECT_EQ(markers(), a_marked);
}

class DestinationRunEndAtExit : public DestinationRunEnd, public ::testing::WithParamInterface<bool> {};

// The program leaves (killed, or its input closed) while the end of a run that
// claimed its result is kept: the next start applies the result before it marks
// what is left interrupted, so the delivered job reads as its result says.
TEST_P(DestinationRunEndAtExit, AClaimedResultKeptLandsAtTheNextStart) {
  const bool killed = GetParam();
  ASSERT_NO_FATAL_FAILURE(make_job());
  {
    std::unique_ptr<Session> session = run_to_its_end();
    ASSERT_TRUE(session) << "the run never got to its end";
    refuse_state("uploaded");
    go();
    const std::optional<json::Value> unsaved = session->next_event("destination_job_end_not_saved");
    ASSERT_TRUE(unsaved) << "no word of the end that was not stored";
    EXPECT_EQ(text_at(*unsaved->find("payload")->find("payload"), "state"), R"("uploaded")");
    ASSERT_TRUE(session->next_event("process_exit"));
    EXPECT_EQ(text_at(session->ok_of("get_destination_job", job_args_), "state"), R"("result_pending")");
    quillet::testing::Child& q = session->child();
    if (killed) {
      ::kill(q.pid(), SIGKILL);
      q.wait();
    } else {
      q.close_stdin();
      EXPECT_EQ(q.wait(), 0);
    }
  }
  allow_states();

  std::unique_ptr<Session> again = start();
  Session& second = *again;
  ASSERT_TRUE(second.child().started());
  const json::Value job = second.ok_of("get_destination_job", job_args_);
  EXPECT_EQ(text_at(job, "state"), R"("uploaded")") << json::write_compact(job);
  EXPECT_EQ(text_at(job, "error"), "null");
  EXPECT_EQ(items_of(job), (std::vector<std::string>{R"(uploaded:"SS-A-1")", R"(uploaded:"SS-B-2")"}));
  second.child().close_stdin();
  EXPECT_EQ(second.child().wait(), 0);
  std::vector<std::string> destination_lines;
  while (const std::optional<std::string> line = second.child().err_line(2s))
    if (line->find("Destination") != std::string::npos) destination_lines.push_back(*line);
  EXPECT_EQ(destination_lines, std::vector<std::string>{});
  EXPECT_EQ(test::read_text(folder_ / "connector-runs"), "run\n");
  EXPECT_EQ(markers(), both_marked());
}

INSTANTIATE_TEST_SUITE_P(Exits, DestinationRunEndAtExit, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Killed" : "InputClosed");
                         });

class InvalidResultRunEnd : public DestinationRunEnd, public ::testing::WithParamInterface<bool> {};

// A result that fails its checks fails the job that claimed it with the result's
// own error, whether or not the catalog refused the end for a moment meanwhile;
// what the connector committed stays applied.
TEST_P(InvalidResultRunEnd, FailsTheJobWithTheResultsError) {
  const bool refused = GetParam();
  ASSERT_NO_FATAL_FAILURE(make_job());
  std::unique_ptr<Session> session = run_to_its_end();
  ASSERT_TRUE(session) << "the run never got to its end";
  if (refused) refuse_state("result_pending");
  go("invalid");
  if (refused) {
    const std::optional<json::Value> unsaved = session->next_event("destination_job_end_not_saved");
    ASSERT_TRUE(unsaved) << "no word of the end that was not stored";
    const json::Value& what = *unsaved->find("payload")->find("payload");
    EXPECT_EQ(text_at(what, "state"), R"("failed")");
    EXPECT_EQ(text_at(what, "error"), R"("quillet:destinationResultInvalid")");
    ASSERT_TRUE(session->next_event("process_exit"));
    allow_states();
    const std::optional<json::Value> saved = session->next_event("destination_job_end_saved");
    ASSERT_TRUE(saved) << "no word of the end once stored";
    EXPECT_EQ(text_at(*saved->find("payload")->find("payload"), "state"), R"("failed")");
  } else {
    ASSERT_TRUE(session->next_event("process_exit"));
    EXPECT_TRUE(session->events("destination_job_end_not_saved").empty());
  }
  const json::Value job = session->ok_of("get_destination_job", job_args_);
  EXPECT_EQ(text_at(job, "state"), R"("failed")") << json::write_compact(job);
  EXPECT_EQ(text_at(job, "error"), R"("quillet:destinationResultInvalid")");
  EXPECT_EQ(items_of(job), (std::vector<std::string>{R"(uploaded:"SS-A-1")", "queued:null"}));
  session->child().close_stdin();
  EXPECT_EQ(session->child().wait(), 0);
  EXPECT_EQ(markers(), std::vector<std::string>{std::string(kEndAssetA) + ":upload"});
}

INSTANTIATE_TEST_SUITE_P(Ends, InvalidResultRunEnd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "RefusedForAMoment" : "StoredAtOnce");
                         });

}  // namespace
}  // namespace quillet
