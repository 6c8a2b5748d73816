/*
 * Drives the HTTP client against a small server inside the test process, so that both ends of an
 * exchange can be checked. The usual path is that a handler is set on the server, make_client
 * builds a client, send hands back a reply with status and headers, and the body is then taken
 * from the reply, whole through read_body or in pieces through read_chunk. Handlers run on server
 * threads, so waiting and releasing them goes through a mutex and condition variable. Process-wide
 * settings (CA locations, proxy variables) are reset before a fatal assertion can leave the test
 * with them changed.
 */
#include "lib/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "lib/never_stopped.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"

namespace quillet::http {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;

// Uses EXPECT rather than ASSERT because a fatal assertion can't be used in a function that
// returns a value. The client is moved out of the result, so each caller owns its own.
Client make_client(ClientOptions options = {}) {
  auto client = Client::create(std::move(options));
  EXPECT_TRUE(client.ok()) << client.error();
  return std::move(*client);
}

// Sets the URL and nothing else; a test that needs a method, body, headers or its own timeout
// fills those in on the returned request.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// The two modes differ in what happens past the limit: without truncate the body is refused and no
// bytes are kept, with truncate the first limit bytes are kept and stopped_at_limit is set.
TEST(HttpBody, CapRefusesOrCutsWithoutHoldingMore) {
  FakeHttpServer server;
  server.on([](const httplib::Request& req, httplib::Response& res) {
    // The body size comes from the query, so one handler serves the whole table: "/body?n=4097"
    // answers with 4097 bytes.
    res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'), "text/plain");
  });
  const Client client = make_client();
  struct Case {
    size_t size;
    size_t limit;
    bool truncate;
    size_t kept;
    bool refused;
    bool stopped;
  };
  // The modes also differ at exactly the limit. Refusing needs to know whether one more byte
  // exists, so 4096 over 4096 is accepted as complete. Truncating stops as soon as the limit is
  // filled, so 65536 over 65536 sets stopped although the body had no more; the flag means
  // "stopped there", not "something was lost".
  const Case cases[] = {
      {4096, 4096, false, 4096, false, false},  // exactly the limit: accepted
      {4097, 4096, false, 0, true, false},      // one byte more: refused
      {0, 4096, false, 0, false, false},        // empty body
      {102400, 65536, true, 65536, false, true},  // cut at the limit
      {65536, 65536, true, 65536, false, true},   // exactly the limit: nothing further is read
      {100, 65536, true, 100, false, false},
      {4194305, 4194304, false, 0, true, false},  // large bodies arrive in many pieces
      {4194304, 4194304, false, 4194304, false, false},
  };
  for (const auto& c : cases) {
    auto reply = send(client, get(server.base() + "/body?n=" + std::to_string(c.size)));
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->status(), 200);
    auto body = reply->read_body(c.limit, c.truncate, never_stopped());
    // A refused body is still an ok result: going over the limit is told by a flag in the value,
    // while an error is kept for a read that failed.
    ASSERT_TRUE(body.ok()) << body.error();
    EXPECT_EQ(body->bytes.size(), c.kept) << c.size << " over " << c.limit;
    EXPECT_EQ(body->refused, c.refused) << c.size << " over " << c.limit;
    EXPECT_EQ(body->stopped_at_limit, c.stopped) << c.size << " over " << c.limit;
    // Holds after every outcome in the table, the refused and the empty body included: the first
    // read uses the body up whatever it returned.
    EXPECT_FALSE(reply->read_body(c.limit, c.truncate, never_stopped()).ok()) << "a body is read once";
  }
}


// A server that sends the head and the start of the body, then stalls: the token
// (fired by the server itself once it stalls) ends the whole-body read at once,
// long before the client's own time-out.
TEST(HttpBody, ATokenEndsAStalledWholeBodyRead) {
  // Before the server, whose handler threads use them until it is gone.
  std::stop_source stop;
  // The mutex, the condition variable and the flag let the test release the stalled handler once
  // its assertions are done.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  FakeHttpServer server;
  // The provider is called again with the number of bytes written so far. Offset 0 sends "start";
  // the next call, at offset 5, fires the token and then blocks, so the stop comes only after part
  // of the body has been written.
  server.on([&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("start", 5);
      stop.request_stop();
      std::unique_lock lock(mu);
      // The wait has an upper bound so that a failed assertion, which leaves the test before
      // released is set, delays the server's shutdown but can't hang it for good.
      cv.wait_for(lock, 30s, [&] { return released; });
      return false;
    });
  });
  ClientOptions options;
  // Both this timeout and the handler's 30 s wait are longer than the 10 s allowed below, so
  // neither can be what ends the read in time.
  options.timeout = 60s;
  const Client client = make_client(options);
  auto reply = send(client, get(server.base() + "/stalls"));
  ASSERT_TRUE(reply.ok()) << reply.error();
  const auto start = std::chrono::steady_clock::now();
  auto body = reply->read_body(4096, false, stop.get_token());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(body.ok());
  // The cancelled read returns an error of its own and not the five bytes that were already sent,
  // so a caller can't take a partial body for a whole one.
  EXPECT_EQ(body.error(), kBodyReadCancelled);
  {
    // The flag changes under the mutex so that the handler can't check it, find it false and then
    // miss the notification before it sleeps.
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
}
// A 429 is a normal reply here, with status, headers and body to read; send fails only when no
// reply could be had.
TEST(HttpSend, HeadersAreSentInOrderAndRepliesKeepTheirs) {
  FakeHttpServer server;
  server.on([](const httplib::Request&, httplib::Response& res) {
    res.status = 429;
    res.set_header("Retry-After", "17");
    res.set_content("slow down", "text/plain");
  });
  std::vector<std::string> heads;
  ClientOptions options;
#if QUILLET_TEST_BUILD
  // The hook gets the request head as text, which is the only way here to see the order of the
  // headers. It exists in test builds alone, so the order checks further down are compiled under
  // the same condition.
  options.test_request_head = [&](std::string_view head) { heads.emplace_back(head); };
#endif
  const Client client = make_client(std::move(options));
  Request r;
  r.method = "POST";
  r.url = server.base() + "/upload";
  // X-B stands before X-A on purpose: a client that sorted its headers by name would swap them and
  // fail the order check.
  r.headers = {{"X-B", "2"}, {"X-A", "1"}, {"Content-Type", "application/json"}};
  r.body = "{}";
  auto reply = send(client, std::move(r));
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->status(), 429);
  // Names are matched without regard to case: the server sets "Retry-After", and both the
  // lower-case and the upper-case spelling find it. A header that is absent gives a null pointer,
  // so this check must come before the dereference.
  ASSERT_NE(find_header(reply->headers(), "retry-after"), nullptr);
  EXPECT_EQ(*find_header(reply->headers(), "RETRY-AFTER"), "17");
  EXPECT_EQ(find_header(reply->headers(), "x-missing"), nullptr);
  auto body = reply->read_body(100, false, never_stopped());
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->bytes, "slow down");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // libcurl can add "Expect: 100-continue" to a request with a body by itself; the client must not
  // let it through.
  EXPECT_FALSE(seen[0].has_header("Expect"));
#if QUILLET_TEST_BUILD
  ASSERT_EQ(heads.size(), 1u);
  const std::string& head = heads[0];
  // The line ends are part of the search, so the values are checked as well. A missing X-A would
  // give npos, the largest size_t, and fail the comparison with the Content-Type position.
  const size_t b = head.find("X-B: 2\r\n"), a = head.find("X-A: 1\r\n"), ct = head.find("Content-Type: ");
  ASSERT_NE(b, std::string::npos) << head;
  EXPECT_LT(b, a) << head;
  EXPECT_LT(a, ct) << head;
  // This is the type libcurl gives a POST by default. It must not show up next to the one the
  // request set.
  EXPECT_EQ(head.find("application/x-www-form-urlencoded"), std::string::npos) << head;
#endif
}

TEST(HttpSend, FileBodiesStreamWithTheAnnouncedLength) {
  test::TempDir dir;
  const auto path = dir / "proxy.bin";
  std::string content;
  // The repeating alphabet makes a lost, doubled or shifted block visible in the comparison, which
  // a body of one repeated byte would show only by its length.
  for (int i = 0; i < 10000; ++i) content += static_cast<char>('a' + i % 26);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // BodyFile opens the path.
  std::ofstream(path, std::ios::binary) << content;

  FakeHttpServer server;
  server.on([](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  const Client client = make_client();
  auto file = BodyFile::open(path);
  ASSERT_TRUE(file.ok()) << file.error();
  Request r;
  r.method = "POST";
  r.url = server.base() + "/bytes";
  // The length is given twice, as the header the server sees and as body_file_length for the
  // client; both come from content.size() and have to agree.
  r.headers = {{"Content-Length", std::to_string(content.size())}, {"Content-Type", "video/mp4"}};
  r.body_file = std::move(*file);
  r.body_file_length = content.size();
  auto reply = send(client, std::move(r));
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->status(), 204);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, content);
  EXPECT_EQ(seen[0].header("Content-Type"), "video/mp4");

  // A missing file is found when it is opened, before a request is built, and the error carries
  // the system's own wording.
  auto missing = BodyFile::open(dir / "gone.bin");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
}

TEST(HttpSend, RedirectsAreHandedBackNotFollowed) {
  FakeHttpServer server;
  server.on([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/start") {
      res.status = 302;
      res.set_header("Location", "/elsewhere");
    }
  });
  const Client client = make_client();
  auto reply = send(client, get(server.base() + "/start"));
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->status(), 302);
  // Following the redirect would have brought a second request, for /elsewhere, so a count of one
  // shows that the caller is left to decide.
  EXPECT_EQ(server.request_count(), 1u);
}

// cancellable_http_send returns an empty optional when the token ends it, which keeps a
// cancellation apart from a transport error.
TEST(HttpSend, CancellationEndsAPendingSendAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Declared after what its handler waits on, so it stops (and joins the handler) first.
  FakeHttpServer server;
  server.on([&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return release; });
    res.set_content("late", "text/plain");
  });
  const Client client = make_client();
  std::stop_source stop;
  // Fires the token only after the server has counted the request, so the cancellation meets a
  // send that is waiting for its reply and not one that has yet to start.
  std::thread canceller([&] {
    while (server.request_count() == 0) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto outcome = cancellable_http_send(stop.get_token(), client, get(server.base() + "/slow"));
  const auto waited = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_FALSE(outcome.has_value());
  // The handler holds its reply for up to 10 s, so returning within 5 s can't be the late reply
  // coming in.
  EXPECT_LT(waited, 5s);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();

  // A token that has fired already sends nothing.
  auto before = server.request_count();
  EXPECT_FALSE(cancellable_http_send(stop.get_token(), client, get(server.base() + "/x")).has_value());
  EXPECT_EQ(server.request_count(), before);
}

TEST(HttpSend, TransportFailuresAndTimeoutsAreErrors) {
  // A port nobody listens on: bind one, then close it.
  uint16_t closed_port;
  {
    // The probe is given a free port and closes it at the end of this scope, so that the
    // connection that follows is refused.
    FakeHttpServer probe;
    closed_port = probe.port();
  }
  const Client client = make_client();
  auto refused = send(client, get("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("connect"), std::string::npos) << refused.error();

  FakeHttpServer server;
  server.on([](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.set_content("late", "text/plain");
  });
  Request r = get(server.base() + "/slow");
  // The limit is set on the request and not on the client. The handler sleeps 1500 ms, well past
  // these 200 ms, so the reply can't win the race.
  r.timeout = 200ms;
  auto timed_out = send(client, std::move(r));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_NE(timed_out.error().find("Timeout"), std::string::npos) << timed_out.error();
}

// Sends to the same server three times: with the default CA locations, with the test CA in their
// place, and with the defaults restored. Only the middle one may succeed.
TEST(HttpTls, TrustsOpenSslDefaultPathsAndTheirEnvironment) {
  test::TempDir dir;
  auto tls = test::make_test_tls(dir.path(), {"localhost"});
  FakeHttpServer server(tls);
  server.on([](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";

  // The system's roots do not know the test CA.
  auto untrusted = send(make_client(), get(url));
  EXPECT_FALSE(untrusted.ok());

  // SSL_CERT_FILE is OpenSSL's own override; a client made after the start-up set
  // the locations from its record follows it. The process environment is not read.
  const CaLocations before = openssl_default_ca_locations();
  ProgramEnvironment record;
  record.variables["SSL_CERT_FILE"] = tls.ca_cert.string();
  set_openssl_ca_locations(openssl_ca_locations(record));
  auto trusted = send(make_client(), get(url));
  set_openssl_ca_locations(before);
  ASSERT_TRUE(trusted.ok()) << trusted.error();
  auto body = trusted->read_body(100, false, never_stopped());
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->bytes, "secure");
  EXPECT_FALSE(send(make_client(), get(url)).ok());
}

// The file and the directory are replaced independently: with only SSL_CERT_FILE set, the expected
// pair is the given file and the default directory.
TEST(HttpTls, TheRecordsOverridesReplaceOpenSslsDefaultsOneByOne) {
  const CaLocations defaults = openssl_ca_locations(ProgramEnvironment{});
  EXPECT_FALSE(defaults.file.empty());
  EXPECT_FALSE(defaults.dir.empty());
  const struct {
    std::map<std::string, std::string, std::less<>> variables;
    CaLocations expected;
  } cases[] = {
      {{{"SSL_CERT_FILE", "/trust/ca.pem"}}, {"/trust/ca.pem", defaults.dir}},
      {{{"SSL_CERT_DIR", "/trust/certs"}}, {defaults.file, "/trust/certs"}},
      {{{"SSL_CERT_FILE", "/trust/ca.pem"}, {"SSL_CERT_DIR", "/trust/certs"}}, {"/trust/ca.pem", "/trust/certs"}},
      // Set to nothing counts as not set, as OpenSSL has it.
      {{{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}}, defaults},
      {{{"HOME", "/home/someone"}}, defaults},
  };
  for (const auto& c : cases) {
    ProgramEnvironment record;
    record.variables = c.variables;
    const CaLocations got = openssl_ca_locations(record);
    EXPECT_EQ(got.file, c.expected.file);
    EXPECT_EQ(got.dir, c.expected.dir);
  }
}

TEST(HttpChunks, StreamedBodiesArrivePieceByPieceAndEndEmpty) {
  FakeHttpServer server;
  server.on([](const httplib::Request&, httplib::Response& res) {
    // Three calls make up the body: offset 0 writes "first", offset 5 writes 40000 bytes after a
    // pause, and offset 40005 calls done, which ends the body properly.
    res.set_chunked_content_provider("text/event-stream", [](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("first", 5);
        return true;
      }
      if (offset == 5) {
        std::this_thread::sleep_for(50ms);
        sink.write(std::string(40000, 'x').data(), 40000);
        return true;
      }
      sink.done();
      return true;
    });
  });
  const Client client = make_client();
  auto reply = send(client, get(server.base() + "/stream"));
  ASSERT_TRUE(reply.ok()) << reply.error();
  std::string all;
  size_t pieces = 0;
  for (;;) {
    // The result has three outcomes: no value means cancelled, an error means the stream failed,
    // and an empty string means the body is over. A default token can never fire, so a value is
    // required here.
    auto chunk = reply->read_chunk({});
    ASSERT_TRUE(chunk.has_value());
    ASSERT_TRUE(chunk->ok()) << chunk->error();
    if ((*chunk)->empty()) break;
    if (pieces++ == 0) {
      EXPECT_EQ(**chunk, "first") << "the first piece is handed over before the second exists";
    }
    all += **chunk;
  }
  EXPECT_EQ(all, "first" + std::string(40000, 'x'));
  EXPECT_GT(pieces, 2u) << "a large write arrives in several pieces";
  // Reading past the end is allowed and gives the empty string again, not an error.
  auto after = reply->read_chunk({});
  ASSERT_TRUE(after.has_value() && after->ok());
  EXPECT_TRUE((*after)->empty());
  EXPECT_FALSE(reply->read_body(100, false, never_stopped()).ok()) << "a streamed body cannot be read whole";
}

TEST(HttpChunks, CancellationEndsAnEndlessBodyAtOnce) {
  FakeHttpServer server;
  std::atomic<bool> stop_server{false};
  server.on([&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      // Sends four bytes about every 20 ms without ever finishing, so a reader gets out only by
      // cancelling.
      std::this_thread::sleep_for(20ms);
      sink.write("tick", 4);
      return !stop_server.load();
    });
  });
  const Client client = make_client();
  auto reply = send(client, get(server.base() + "/endless"));
  ASSERT_TRUE(reply.ok()) << reply.error();
  std::stop_source stop;
  auto first = reply->read_chunk(stop.get_token());
  ASSERT_TRUE(first.has_value() && first->ok());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  bool cancelled = false;
  while (!cancelled) {
    auto chunk = reply->read_chunk(stop.get_token());
    if (!chunk) {
      cancelled = true;
    } else {
      // An empty chunk would mean that the body had ended, so it is as wrong here as an error.
      ASSERT_TRUE(chunk->ok() && !(*chunk)->empty());
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  canceller.join();
  stop_server = true;
}

TEST(HttpChunks, ABrokenStreamIsAnError) {
  FakeHttpServer server;
  server.on([](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      // The first call sends "part" at offset 0, so the next comes with offset 4 and gives up. The
      // bytes that did arrive are handed over first, and the failure shows on the read after them,
      // not as an ordinary end.
      if (offset > 0) return false;  // the connection closes without the last chunk
      sink.write("part", 4);
      return true;
    });
  });
  const Client client = make_client();
  auto reply = send(client, get(server.base() + "/broken"));
  ASSERT_TRUE(reply.ok()) << reply.error();
  auto first = reply->read_chunk({});
  ASSERT_TRUE(first.has_value() && first->ok());
  EXPECT_EQ(**first, "part");
  auto next = reply->read_chunk({});
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->ok());
}

// One handler plays three servers by path: /stalled sends 1000 bytes and then nothing, /trickle
// sends 500 bytes at a time with pauses, and /whole sends 4000 bytes without waiting. With an idle
// limit of one second only the first may fail.
TEST(HttpChunks, TheIdleLimitEndsAStalledBodyNotASlowOneNorASlowReader) {
  FakeHttpServer server;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  server.on([&](const httplib::Request& req, httplib::Response& res) {
    // The path is copied into the provider because the provider runs after the handler has
    // returned; the objects of the test itself are taken by reference.
    res.set_chunked_content_provider("application/octet-stream", [&, path = req.path](size_t offset, httplib::DataSink& sink) {
      if (offset >= 4000) {
        sink.done();
        return true;
      }
      if (path == "/stalled" && offset > 0) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, 60s, [&] { return released; });
        return false;
      }
      // A trickle: a small piece every 250 ms, never a whole idle second.
      if (path == "/trickle" && offset > 0) std::this_thread::sleep_for(250ms);
      sink.write(std::string(path == "/trickle" ? 500 : 1000, 'x').data(), path == "/trickle" ? 500 : 1000);
      return true;
    });
  });
  ClientOptions options;
  // The trickle takes eight pieces with seven pauses of 250 ms, some 1.75 s in all. It passes only
  // if the limit applies to the silence between pieces and not to the whole transfer.
  options.idle_timeout = 1s;
  const Client client = make_client(options);
  auto read_all = [&](const std::string& path, std::chrono::milliseconds reader_pause) -> Result<std::string> {
    auto reply = send(client, get(server.base() + path));
    if (!reply) return fail(reply.error());
    std::string all;
    for (;;) {
      auto chunk = *reply->read_chunk({});
      if (!chunk) return fail(chunk.error());
      if (chunk->empty()) return all;
      all += *chunk;
      // The reader is busy elsewhere; the server has nothing more to wait for.
      if (all.size() == chunk->size()) std::this_thread::sleep_for(reader_pause);
    }
  };
  const auto start = std::chrono::steady_clock::now();
  auto stalled = read_all("/stalled", 0ms);
  ASSERT_FALSE(stalled.ok());
  EXPECT_NE(stalled.error().find("Timeout"), std::string::npos) << stalled.error();
  // libcurl judges its speed over a window of a few seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  auto trickle = read_all("/trickle", 0ms);
  ASSERT_TRUE(trickle.ok()) << trickle.error();
  EXPECT_EQ(trickle->size(), 4000u);
  // The reader pauses for 2.5 s after its first chunk, longer than the idle limit. The sizes
  // compared in read_all are equal only then (1000 and 1000, later 2000 and 1000), so it pauses
  // once. Time in which nobody asks for data must not count as a stall.
  auto slow_reader = read_all("/whole", 2500ms);
  ASSERT_TRUE(slow_reader.ok()) << slow_reader.error();
  EXPECT_EQ(slow_reader->size(), 4000u);
}

TEST(HttpSend, DirectClientsIgnoreProxiesAndAddNoAcceptHeader) {
  FakeHttpServer server;
  server.on([](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  uint16_t closed_port;
  {
    FakeHttpServer probe;
    closed_port = probe.port();
  }
  // Points the proxy at a port that was just closed, so a client that follows the environment
  // fails and one that ignores it still reaches the server.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port);
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("no_proxy", "", 1);
  ClientOptions direct;
  direct.no_proxy = true;
  direct.no_default_accept = true;
  direct.connect_timeout = 5s;
  // Both sends run while the variables are set, and these are unset again before the first ASSERT,
  // since the environment belongs to the whole process.
  auto through_proxy = send(make_client(), get(server.base() + "/"));
  auto reply = send(make_client(direct), get(server.base() + "/"));
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  EXPECT_FALSE(through_proxy.ok()) << "the ordinary client follows the environment's proxy";
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->status(), 200);
  auto seen = server.requests();
  // One request means that the direct client alone got through; the headers checked next are
  // therefore its own.
  ASSERT_EQ(seen.size(), 1u);
  // libcurl adds an Accept header by default, which no_default_accept has to suppress.
  EXPECT_FALSE(seen[0].has_header("Accept"));
  EXPECT_FALSE(seen[0].has_header("User-Agent"));
}

// The whole value must be digits that fit 64 bits. 18446744073709551615 is the largest that does;
// one more gives no length instead of wrapping to 0, and "12a" is not cut down to 12.
TEST(HttpHeaders, ContentLengthOnlyAsAPlainDecimalNumber) {
  const struct {
    const char* value;
    std::optional<uint64_t> length;
  } cases[] = {
      {"0", 0},           {"123", 123},          {"18446744073709551615", UINT64_MAX},
      {"", std::nullopt}, {"12a", std::nullopt}, {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt}, {"+5", std::nullopt}, {"5 6", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(content_length({{"content-length", c.value}}), c.length) << c.value;
  // A numeric value under another name must not be taken for the length.
  EXPECT_EQ(content_length({{"Content-Type", "5"}}), std::nullopt);
}

TEST(HttpReasonPhrase, StandardPhrasesOnly) {
  EXPECT_EQ(reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(reason_phrase(599), "");
}

}  // namespace
}  // namespace quillet::http
