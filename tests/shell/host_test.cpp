#include "shell/host.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "shell/command.h"
#include "support/pipe_host.h"

QUILLET_COMMANDS(host_test) {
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

}  // namespace
}  // namespace quillet
