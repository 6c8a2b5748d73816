#include "shell/host.h"

#include <gtest/gtest.h>

#include <chrono>

#include "shell/command.h"
#include "support/pipe_host.h"

QUILLET_COMMANDS(host_test) {
  list.add("test_host_blocking_echo", quillet::shell::Mode::blocking, {"n"},
           [](quillet::shell::App&, uint32_t n) { return n; });
}

namespace quillet {
namespace {

using namespace std::chrono_literals;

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
