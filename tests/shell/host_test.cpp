#include "shell/host.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "services/services.h"
#include "support/temp_dir.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <memory>
#include <thread>
#include <vector>

#include "shell/command.h"
#include "support/pipe_host.h"
#include "support/wait.h"

QUILLET_COMMANDS(host_test) {
  list.add("test_host_big_text", quillet::shell::Mode::sync, {"size"},
           [](quillet::shell::App&, uint32_t size) { return std::string(size, 'x'); });
  list.add("test_host_blocking_echo", quillet::shell::Mode::blocking, {"n"},
           [](quillet::shell::App&, uint32_t n) { return n; });
}

namespace quillet {
namespace {

using namespace std::chrono_literals;

// Started with its standard input not open at all, the host ends as it does at
// end of input instead of polling a descriptor that can never be read.
TEST(Host, StandardInputThatIsNotOpenEndsTheRun) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  constexpr int kNotOpen = 987654;  // above any descriptor this process has
  auto host = std::make_unique<shell::Host>(kNotOpen, out[1]);
  std::promise<int> code;
  auto ended = code.get_future();
  std::thread runner([&] { code.set_value(host->run()); });
  if (ended.wait_for(5s) != std::future_status::ready) {
    runner.detach();
    (void)host.release();  // still spinning: leave it to the process's end
    FAIL() << "the host did not end";
  }
  runner.join();
  EXPECT_EQ(ended.get(), 0);
  ::close(out[0]);
  ::close(out[1]);
}

// A standard output handed over in non-blocking mode fills up while the front
// end is slow to read: the reply still arrives whole, and later ones after it.
TEST(Host, NonBlockingStandardOutputLosesNothing) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) | O_NONBLOCK), 0);
  shell::Host host(in[0], out[1]);
  test::TempDir profile;
  Services services{ProfileLayout(profile.path())};
  shell::App app(host, services);
  host.set_line_handler([&app](shell::Host&, std::string_view line) { shell::handle_request_line(app, line); });
  int code = -1;
  std::thread runner([&] { code = host.run(); });
  const std::string request = R"({"id":1,"cmd":"test_host_big_text","args":{"size":1000000}})";
  const std::string small = R"({"id":2,"cmd":"test_host_big_text","args":{"size":3}})";
  const std::string both = request + "\n" + small + "\n";
  ASSERT_EQ(::write(in[1], both.data(), both.size()), static_cast<ssize_t>(both.size()));
  ::close(in[1]);
  // Read only once the pipe is full: the host then has the rest of the big reply
  // to write into a pipe that takes no more.
  const int capacity = ::fcntl(out[0], F_GETPIPE_SZ);
  EXPECT_GT(capacity, 0);
  EXPECT_TRUE(test::wait_until([&] {
    int queued = 0;
    return ::ioctl(out[0], FIONREAD, &queued) == 0 && queued >= capacity;
  })) << "the host never filled the pipe";
  testing::LineReader reader(out[0]);
  auto first = reader.next();
  auto second = reader.next();
  runner.join();
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), std::string(R"({"id":1,"ok":""})").size() + 1000000);
  EXPECT_EQ(second.value_or(""), R"({"id":2,"ok":"xxx"})");
  for (int fd : {in[0], out[0], out[1]}) ::close(fd);
}

// Many short-lived hosts whose last answer comes from a pool thread: the host
// may go away as soon as that answer is counted, so nothing of it may be
// touched after that (a use after free shows under a sanitizer build).
TEST(Host, LastAnswerFromAPoolThreadDoesNotOutliveTheHost) {
  for (int i = 0; i < 200; ++i) {
    testing::PipeHost h;
    h.start();
    h.send(R"({"id":1,"cmd":"test_host_blocking_echo","args":{"n":3}})");
    h.close_input();
    ASSERT_EQ(h.next_line().value_or(""), R"({"id":1,"ok":3})");
    h.join();
    EXPECT_EQ(h.exit_code(), 0);
  }
}

// Answers given on the loop thread to the lines of one read are written
// together; a line written meanwhile from another thread must still come out
// after the answers written before it.
TEST(Host, LinesFromOtherThreadsKeepTheirPlaceAmongBatchedAnswers) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  shell::Host host(in[0], out[1]);
  host.set_line_handler([](shell::Host& h, std::string_view line) {
    if (line == "a") h.write_line("A");
    if (line == "b") {
      std::thread([&h] { h.emit("ev", "1"); }).join();
      h.write_line("B");
    }
  });
  const std::string both = "a\nb\n";
  ASSERT_EQ(::write(in[1], both.data(), both.size()), static_cast<ssize_t>(both.size()));
  ::close(in[1]);
  EXPECT_EQ(host.run(), 0);
  ::close(out[1]);
  testing::LineReader reader(out[0]);
  std::vector<std::string> lines;
  while (auto l = reader.next()) lines.push_back(*l);
  EXPECT_EQ(lines, (std::vector<std::string>{"A", R"({"event":"ev","payload":1})", "B"}));
  ::close(in[0]);
  ::close(out[0]);
}

// A call still in flight when the input ends: the host tells its input-end handler
// first and only then waits for the answer, so a call that waits on the program's
// exit answers and the run ends.
TEST(Host, TheEndOfInputIsToldBeforeTheCallsInFlightAreWaitedFor) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  auto host = std::make_unique<shell::Host>(in[0], out[1]);
  std::stop_source exit;
  std::thread call;
  host->set_line_handler([&](shell::Host& h, std::string_view) {
    call = std::thread([token = exit.get_token(), responder = shell::Responder(&h, "1")]() mutable {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, token, [] { return false; });
      responder.reject("stopped by the exit");
    });
  });
  host->set_input_end_handler([&] { exit.request_stop(); });
  const std::string line = "call\n";
  ASSERT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(in[1]);
  std::promise<int> code;
  auto ended = code.get_future();
  std::thread runner([&] { code.set_value(host->run()); });
  if (ended.wait_for(5s) != std::future_status::ready) {
    exit.request_stop();
    runner.join();
    call.join();
    FAIL() << "the host waited for a call that nothing told to end";
  }
  runner.join();
  call.join();
  EXPECT_EQ(ended.get(), 0);
  testing::LineReader reader(out[0]);
  EXPECT_EQ(reader.next(1s).value_or(""), R"({"id":1,"err":"stopped by the exit"})");
  for (int fd : {in[0], out[0], out[1]}) ::close(fd);
}

}  // namespace
}  // namespace quillet
