/*
 * Checks the upload of prepared proxies to the Gemini Files API, first its pure helpers and then
 * whole calls against the fake service. A successful upload is a start request that yields an
 * upload URL, a POST of the bytes to that URL, and state polls until the file is ready. FilesApi
 * scripts the answer to each step through members that its handlers read on the server's threads
 * under `script_mu_`. The tests set that script before calling `upload()`, then compare the
 * result, the recorded requests and the raw heads.
 */
#include "ai/gemini_api/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "ai/gemini_api/fake_gemini.h"
#include "lib/json/parse.h"
#include "lib/never_stopped.h"

namespace quillet::ai::gemini_api {
namespace {

using namespace std::chrono_literals;
using test::FakeGemini;

const std::string kApi(kGeminiApiHost);

TEST(ProxyMediaType, ByExtensionInAnyCase) {
  struct Case {
    const char* path;
    const char* type;  // nullptr: refused
  };
  // Only the last extension counts, so "a.jpg.tmp" is refused, and a name that is nothing but
  // ".jpg" has no extension at all. The \xFF byte is not valid UTF-8 and must give the ordinary
  // refusal.
  const Case cases[] = {
      {"/p/a.jpg", "image/jpeg"}, {"/p/a.JPG", "image/jpeg"}, {"/p/a.jpeg", "image/jpeg"},
      {"/p/a.JpEg", "image/jpeg"}, {"/p/a.mp4", "video/mp4"},  {"/p/a.MP4", "video/mp4"},
      {"/p/a.png", nullptr},       {"/p/a", nullptr},           {"/p/.jpg", nullptr},
      {"/p/a.jpg.tmp", nullptr},   {"/p/a.\xFF", nullptr},
  };
  for (const auto& c : cases) {
    auto type = proxy_media_type(c.path);
    if (c.type) {
      ASSERT_TRUE(type.ok()) << c.path;
      EXPECT_EQ(*type, c.type) << c.path;
    } else {
      ASSERT_FALSE(type.ok()) << c.path;
      EXPECT_EQ(type.error().message, "Unsupported prepared proxy type.");
    }
  }
}

TEST(ValidateUploadUrl, OnlyHttpsOnTheServiceHosts) {
  struct Case {
    std::string header;
    std::optional<std::string> url;
  };
  const std::string up = "/upload/v1beta/files?upload_id=abc&upload_protocol=resumable";
  // Accepted URLs come back normalised: scheme and host in lower case, an explicit :443 dropped,
  // path and query untouched. "evil" before the host catches a check that only compares the end of
  // the name, ".evil.example" after it one that only compares the start. A sibling under
  // googleapis.com is refused too, as are user info with an empty user name, a raw control byte
  // and non-ASCII bytes.
  const Case cases[] = {
      {"https://" + kApi + up, "https://" + kApi + up},
      {"https://" + kApi + ":443" + up, "https://" + kApi + up},
      {"HTTPS://GenerativeLanguage.GoogleAPIs.com" + up, "https://" + kApi + up},
      {"https://" + std::string(kGeminiUploadHost) + "/u?id=1", "https://" + std::string(kGeminiUploadHost) + "/u?id=1"},
      {"https://" + std::string(kGeminiSecondApiHost) + "/u", "https://" + std::string(kGeminiSecondApiHost) + "/u"},
      {"http://" + kApi + up, std::nullopt},
      {"https://" + kApi + ":8443" + up, std::nullopt},
      {"https://user@" + kApi + up, std::nullopt},
      {"https://:secret@" + kApi + up, std::nullopt},
      {"https://evil" + kApi + up, std::nullopt},
      {"https://" + kApi + ".evil.example" + up, std::nullopt},
      {"https://files.googleapis.com" + up, std::nullopt},
      {"https://142.250.0.1" + up, std::nullopt},
      {"https://" + kApi + "/u\xC3\xA9", std::nullopt},
      {"https://" + kApi + "/u\x01", std::nullopt},
      {"/upload/v1beta/files", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_upload_url(c.header), c.url) << c.header;
}

TEST(UploadedFileTextField, NeedsANonEmptyString) {
  // One member per outcome: `name` is usable, `uri` is empty and `mimeType` is a number. The loop
  // adds a name that is absent, and all three bad ones must give the same error.
  auto file = json::parse_json_value(R"({"name":"files/a","uri":"","mimeType":3})");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*uploaded_file_text_field(*file, "name"), "files/a");
  for (const char* member : {"uri", "mimeType", "missing"}) {
    auto field = uploaded_file_text_field(*file, member);
    ASSERT_FALSE(field.ok());
    EXPECT_EQ(field.error().message, "Gemini returned an incomplete uploaded-file resource.");
  }
}

// A scripted Files API: the start request answers with `upload_url`, the byte
// upload with `upload_reply`, and each state poll with the next of `states`
// (the last one repeats).
class FilesApi : public FakeGemini {
 protected:
  // A skip in the base set-up returns only from that function, so the lines after the call still
  // run; the test body does not.
  void SetUp() override {
    FakeGemini::SetUp();
    proxy_ = dir_ / "proxy.JPG";
    // The temporary stream closes at the end of the statement, so the whole file is on disk before
    // any upload reads it. Its 10000 bytes are the length expected in the start request.
    std::ofstream(proxy_, std::ios::binary) << std::string(10000, 'j');
    upload_url_ = "https://" + kApi + "/upload/v1beta/files?upload_id=u1";
    gemini_.on(test::GeminiRoute::upload_start, [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(script_mu_);
      // An empty `upload_url_` leaves the header out, which scripts a start answer that names no
      // upload URL.
      if (!upload_url_.empty()) res.set_header("X-Goog-Upload-URL", upload_url_);
    });
    gemini_.on(test::GeminiRoute::upload_bytes, [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(script_mu_);
      res.set_content(upload_reply_, "application/json");
    });
    gemini_.on(test::GeminiRoute::file_state, [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(script_mu_);
      polls_.push_back(std::chrono::steady_clock::now());
      // With two states, polls 1, 2 and 3 read indexes 0, 1 and min(2, 1) = 1. `states_` must
      // never be empty, as its size minus one would wrap round to a huge index.
      const size_t i = std::min(polls_.size() - 1, states_.size() - 1);
      res.set_content(states_[i], "application/json");
    });
  }

  // The default token has no stop state, so such an upload can't be cancelled.
  GeminiResult<GeminiUploadedFile> upload(std::stop_token cancel = {}) {
    return upload_gemini_proxy(client(), "the-key", proxy_, "asset 7", cancel);
  }

  std::filesystem::path proxy_;
  std::mutex script_mu_;
  std::string upload_url_;
  std::string upload_reply_ = R"({"file":{"name":"files/abc","uri":"https://files/abc","mimeType":"image/jpeg"}})";
  std::vector<std::string> states_ = {R"({"state":"ACTIVE"})"};
  // The arrival time of each state poll. It is not cleared between uploads within a test, so its
  // size counts them all.
  std::vector<std::chrono::steady_clock::time_point> polls_;
};

TEST_F(FilesApi, UploadsWithTheResumableProtocol) {
  // The second state carries a different `uri` from the upload reply and no name or type, so the
  // result shows which fields a poll replaces and which survive from the upload.
  states_ = {R"({"state":"PROCESSING"})", R"({"state":"ACTIVE","uri":"https://files/abc-ready"})"};
  const auto start = std::chrono::steady_clock::now();
  auto file = upload();
  ASSERT_TRUE(file.ok()) << file.error().message;
  EXPECT_EQ(file->name, "files/abc");
  EXPECT_EQ(file->uri, "https://files/abc-ready");
  EXPECT_EQ(file->mime_type, "image/jpeg");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);  // one 1-second wait between the polls

  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 4u);
  // Start: the key and the protocol headers, and the display name as JSON.
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/upload/v1beta/files");
  EXPECT_EQ(seen[0].header("x-goog-api-key"), "the-key");
  EXPECT_EQ(seen[0].header("X-Goog-Upload-Header-Content-Length"), "10000");
  EXPECT_EQ(seen[0].header("X-Goog-Upload-Header-Content-Type"), "image/jpeg");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"file":{"display_name":"asset 7"}})");
  // Bytes: to the upload URL, without the key.
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].path, "/upload/v1beta/files");
  // Both POSTs share one path; `upload_id` in the query is what sorts this one onto the
  // upload_bytes route.
  EXPECT_EQ(seen[1].query, "upload_id=u1");
  EXPECT_FALSE(seen[1].has_header("x-goog-api-key"));
  EXPECT_EQ(seen[1].body, std::string(10000, 'j'));
  EXPECT_EQ(seen[1].header("X-Goog-Upload-Offset"), "0");
  EXPECT_EQ(seen[1].header("X-Goog-Upload-Command"), "upload, finalize");
  // Polls of the file's state.
  for (size_t i : {2u, 3u}) {
    EXPECT_EQ(seen[i].method, "GET");
    EXPECT_EQ(seen[i].path, "/v1beta/files/abc");
    EXPECT_EQ(seen[i].header("x-goog-api-key"), "the-key");
  }

  // Header order as sent (the server's record sorts them by name).
  auto sent = heads();
  // The calls run one after another, so head i belongs to request i.
  ASSERT_EQ(sent.size(), 4u);
  auto start_names = header_names(sent[0]);
  const std::vector<std::string> start_order = {"x-goog-api-key", "X-Goog-Upload-Protocol", "X-Goog-Upload-Command",
                                                "X-Goog-Upload-Header-Content-Length",
                                                "X-Goog-Upload-Header-Content-Type"};
  auto first = std::find(start_names.begin(), start_names.end(), start_order[0]);
  ASSERT_NE(first, start_names.end()) << sent[0];
  // The five names must be adjacent and in this order; other headers may come before or after the
  // group, but not inside it.
  EXPECT_EQ(std::vector<std::string>(first, first + 5), start_order) << sent[0];
  auto upload_names = header_names(sent[1]);
  const std::vector<std::string> upload_order = {"Content-Length", "Content-Type", "X-Goog-Upload-Offset",
                                                 "X-Goog-Upload-Command"};
  auto cl = std::find(upload_names.begin(), upload_names.end(), upload_order[0]);
  ASSERT_NE(cl, upload_names.end()) << sent[1];
  EXPECT_EQ(std::vector<std::string>(cl, cl + 4), upload_order) << sent[1];
  EXPECT_EQ(sent[1].find("x-goog-api-key"), std::string::npos);
}

TEST_F(FilesApi, ReadyStatesAndResourceFields) {
  // No state at all counts as ready; no mimeType keeps the local type.
  states_ = {R"({"name":"files/abc"})"};
  upload_reply_ = R"({"file":{"name":"files/abc","uri":"https://files/abc"}})";
  auto file = upload();
  ASSERT_TRUE(file.ok()) << file.error().message;
  EXPECT_EQ(file->uri, "https://files/abc");
  EXPECT_EQ(file->mime_type, "image/jpeg");
  // A single poll was enough, so a missing state did not lead to another wait.
  EXPECT_EQ(polls_.size(), 1u);

  upload_reply_ = R"({"file":{"name":"files/abc","uri":""}})";
  auto incomplete = upload();
  ASSERT_FALSE(incomplete.ok());
  EXPECT_EQ(incomplete.error().message, "Gemini returned an incomplete uploaded-file resource.");

  upload_reply_ = R"({"name":"files/abc","uri":"https://files/abc"})";  // no `file` member
  auto no_file = upload();
  ASSERT_FALSE(no_file.ok());
  EXPECT_EQ(no_file.error().message, "Gemini returned an incomplete uploaded-file resource.");

  upload_reply_ = R"({"file":{"name":"files/abc","uri":"https://files/abc","mimeType":""}})";
  // `polls_` has grown by now, but a one-entry list is clamped to index 0, so this state is the
  // one served. The blank mimeType above does not count as incomplete: the upload gets as far as
  // polling and fails on the state.
  states_ = {R"({"state":"FAILED"})"};
  auto failed = upload();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "Gemini could not process an uploaded proxy.");
}

TEST_F(FilesApi, UploadUrlsOffTheServiceAreRefused) {
  const std::string up = "/upload/v1beta/files?upload_id=u1";
  for (const std::string& url : {"http://" + kApi + up, "https://" + kApi + ":8443" + up,
                                 "https://user@" + kApi + up, "https://" + kApi + ".evil.example" + up,
                                 std::string()}) {
    upload_url_ = url;
    // The server's count runs on across the loop, so each URL is measured from its own starting
    // point.
    const size_t before = server_.request_count();
    auto file = upload();
    ASSERT_FALSE(file.ok()) << url;
    EXPECT_EQ(file.error().message, "Gemini returned an invalid resumable upload URL.") << url;
    EXPECT_EQ(server_.request_count(), before + 1) << "only the start request went out for " << url;
  }
  upload_url_ = "https://" + kApi + ":443" + up;
  auto file = upload();
  ASSERT_TRUE(file.ok()) << file.error().message;
}

TEST_F(FilesApi, LocalFailuresSendNothing) {
  auto png = dir_ / "proxy.png";
  std::ofstream(png) << "png";
  // The file exists, so only its type can be the reason for the refusal.
  auto refused = upload_gemini_proxy(client(), "k", png, "x", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Unsupported prepared proxy type.");
  // The .jpg name passes the type check, so this failure comes from opening the file and carries
  // the system's message.
  auto missing = upload_gemini_proxy(client(), "k", dir_ / "gone.jpg", "x", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("No such file"), std::string::npos) << missing.error().message;
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(FilesApi, CancellingTheWaitBetweenPollsEndsAtOnce) {
  // The only state repeats for every poll, so the upload can't finish by itself and the stop
  // request has to end it.
  states_ = {R"({"state":"PROCESSING"})"};
  std::stop_source stop;
  std::thread canceller([&] {
    for (;;) {
      {
        // The lock is released before each sleep, since the state handler needs it to record the
        // poll being waited for.
        std::lock_guard lock(script_mu_);
        if (!polls_.empty()) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    // Gives the poll's answer time to reach the client, so the stop arrives during the wait and
    // not during the request.
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto file = upload(stop.get_token());
  const auto ended = std::chrono::steady_clock::now();
  // Joined before the first ASSERT, because a failed one returns early and destroying a joinable
  // thread terminates the program.
  canceller.join();
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message, "automation.preparation_cancelled");
  std::lock_guard lock(script_mu_);
  ASSERT_EQ(polls_.size(), 1u);
  // The stop comes about 100 ms after the first poll and a full wait would take at least 1000 ms,
  // so 800 ms tells them apart with room for a slow machine.
  EXPECT_LT(ended - polls_.front(), 800ms) << "the 1-second wait was not cut short";
}

TEST_F(FilesApi, ACancelledTokenStopsBeforeTheFirstRequest) {
  std::stop_source stop;
  stop.request_stop();
  auto file = upload(stop.get_token());
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message, "automation.preparation_cancelled");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(FilesApi, ConversationCleanUpDeletesOnce) {
  // The record holds the key, the file's name and a client, all that the delete needs once the
  // upload call is over.
  std::optional<std::string> label = "Key A";
  std::optional<GeminiUploadRecord> slot = GeminiUploadRecord{"the-key", "files/abc", client()};
  delete_gemini_file(label, slot, never_stopped());
  EXPECT_FALSE(label.has_value());
  EXPECT_FALSE(slot.has_value());
  // The first call emptied both optionals, so this one finds nothing to delete and sends no
  // request; the count of one below proves it.
  delete_gemini_file(label, slot, never_stopped());
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].path, "/v1beta/files/abc");
  EXPECT_EQ(seen[0].header("x-goog-api-key"), "the-key");
}

}  // namespace
}  // namespace quillet::ai::gemini_api
