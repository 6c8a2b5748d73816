// Round trips through the stdio bridge: a client process drives the real quillet
// binary with get_app_info calls, one at a time (latency) and pipelined (throughput).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/process.h"

namespace {

using quillet::platform::ChildProcess;
using quillet::platform::SpawnOptions;
using quillet::platform::Stdio;

ChildProcess spawn_quillet(const std::filesystem::path& profile) {
  SpawnOptions o;
    o.stdin_mode = Stdio::Pipe;
    o.stdout_mode = Stdio::Pipe;
    o.stderr_mode = Stdio::Null;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("QUILLET_DATA_DIR=" + (profile / "p").string());
    o.environment = env;
    auto c = ChildProcess::spawn(QUILLET_BINARY, {}, o);
    if (!c) std::abort();
    return std::move(*c);
}

std::filesystem::path make_profile() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillet-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

struct Bridge {
  std::filesystem::path profile = make_profile();
  ChildProcess child = spawn_quillet(profile);
  int in = child.take_stdin_fd();
  int out = child.take_stdout_fd();
  std::string buf;

  ~Bridge() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (!profile.empty()) {
      child.terminate();
      std::error_code ec;
      std::filesystem::remove_all(profile, ec);
    }
  }
  void send(const std::string& s) {
    for (size_t off = 0; off < s.size();) {
      ssize_t n = ::write(in, s.data() + off, s.size() - off);
      if (n <= 0) std::abort();
      off += static_cast<size_t>(n);
    }
  }
  void read_lines(size_t count) {
    char chunk[65536];
    while (count > 0) {
      size_t nl;
      while (count > 0 && (nl = buf.find('\n')) != std::string::npos) {
        buf.erase(0, nl + 1);
        --count;
      }
      if (count == 0) break;
      ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) std::abort();
      buf.append(chunk, static_cast<size_t>(n));
    }
  }
};

void BM_BridgeRoundTrip(benchmark::State& state) {
  Bridge b;
  const std::string req = R"({"id":1,"cmd":"get_app_info"})" "\n";
  for (auto _ : state) {
    b.send(req);
    b.read_lines(1);
  }
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BridgeRoundTrip)->Iterations(10000)->UseRealTime();

void BM_BridgePipelined(benchmark::State& state) {
  Bridge b;
  std::string batch;
  for (int i = 0; i < 10000; ++i) batch += R"({"id":)" + std::to_string(i) + R"(,"cmd":"get_app_info"})" "\n";
  for (auto _ : state) {
    // Written from a thread of its own: the replies fill our pipe while we still send.
    std::thread writer([&] { b.send(batch); });
    b.read_lines(10000);
    writer.join();
  }
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 10000, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BridgePipelined)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
