// The program's way out (shut_down_app): one sequence, bounded in time.

#include "shell/setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "support/temp_dir.h"

namespace quillet::shell {
namespace {

using namespace std::chrono_literals;

struct Pipes {
  Pipes() {
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
  }
  ~Pipes() {
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
  }
  int in[2]{}, out[2]{};
};

// A context with no parts over the folder, and a host over pipes nobody reads.
struct BareApp {
  explicit BareApp(const std::filesystem::path& root) : services(ProfileLayout(root), no_parts()) {}
  static ServiceOptions no_parts() {
    ServiceOptions options;
    options.parts = [](Services&) {};
    return options;
  }
  Pipes pipes;
  Host host{pipes.in[0], pipes.out[1]};
  Services services;
  App app{host, services};
};

TEST(SetupShutDown, JobsThatHeedTheExitEndAndTheWayOutReturns) {
  test::TempDir dir;
  BareApp bare(dir.path());
  std::atomic<bool> woken{false};
  bare.services.blocking_pool().post([&] {
    woken = !cancellable_sleep(bare.services.exit_token(), 1min);
  });
  shut_down_app(bare.app, 0, 1min);
  EXPECT_TRUE(woken);
  EXPECT_TRUE(bare.services.exiting());
}

// A job that ignores the exit would keep the pools, and so the process, for ever;
// past the bound the process ends with the exit code all the same.
TEST(SetupShutDownDeathTest, WorkThatIgnoresTheExitDoesNotHoldTheProcess) {
  test::TempDir dir;
  EXPECT_EXIT(
      {
        BareApp bare(dir.path());
        std::promise<void> never;
        bare.services.blocking_pool().post([held = never.get_future().share()] { held.wait(); });
        shut_down_app(bare.app, 7, 200ms);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(7), "work still running at exit");
}

}  // namespace
}  // namespace quillet::shell
