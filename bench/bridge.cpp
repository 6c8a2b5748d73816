// Round trips through the stdio bridge: a client process drives the real quillet
// binary with get_app_info calls, one at a time (latency) and pipelined (throughput),
// and the same through a minimal echo program (this program started with --echo:
// it reads a request line, parses it with the same JSON reader and writes a fixed
// answer line), the floor any bridge over pipes can reach.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "lib/json/parse.h"
#include "platform/process.h"

namespace {

using quillet::platform::ChildProcess;
using quillet::platform::SpawnOptions;
using quillet::platform::Stdio;

// The echo program's loop: one parse and one fixed answer per request line.
int run_echo() {
  static constexpr char kAnswer[] = "{\"id\":0,\"ok\":null}\n";
  std::string buf;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n <= 0) return 0;
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0, nl;
    while ((nl = buf.find('\n', start)) != std::string::npos) {
      if (!quillet::json::parse_json_value(std::string_view(buf).substr(start, nl - start)).ok()) return 1;
      if (::write(1, kAnswer, sizeof kAnswer - 1) != static_cast<ssize_t>(sizeof kAnswer - 1)) return 1;
      start = nl + 1;
    }
    buf.erase(0, start);
  }
}

// Calls per second of each benchmark, by name, one entry per run.
std::map<std::string, std::vector<double>>& rates() {
  static std::map<std::string, std::vector<double>> r;
  return r;
}

ChildProcess spawn_program(const std::filesystem::path& profile, bool echo) {
  SpawnOptions o;
    o.stdin_mode = Stdio::Pipe;
    o.stdout_mode = Stdio::Pipe;
    o.stderr_mode = Stdio::Null;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("QUILLET_DATA_DIR=" + (profile / "p").string());
    o.environment = env;
    static const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto c = echo ? ChildProcess::spawn(self, {"--echo"}, o) : ChildProcess::spawn(QUILLET_BINARY, {}, o);
    if (!c) std::abort();
    return std::move(*c);
}

std::filesystem::path make_profile() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillet-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

struct Bridge {
  // One call is answered before any timing starts: the rates are of round trips,
  // not of the program starting up (quillet opens its catalog first).
  explicit Bridge(bool echo) : child(spawn_program(profile, echo)) {
    send(R"({"id":0,"cmd":"get_app_info"})" "\n");
    read_lines(1);
  }
  std::filesystem::path profile = make_profile();
  ChildProcess child;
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

// state.range(0): 1 for the echo program, 0 for quillet.
void BM_RoundTrip(benchmark::State& state) {
  const bool echo = state.range(0) == 1;
  Bridge b(echo);
  const std::string req = R"({"id":1,"cmd":"get_app_info"})" "\n";
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    b.send(req);
    b.read_lines(1);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rates()[echo ? "echo sequential" : "quillet sequential"].push_back(static_cast<double>(state.iterations()) / secs);
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(1)->Iterations(10000)->Repetitions(3)->UseRealTime();

void BM_Pipelined(benchmark::State& state) {
  const bool echo = state.range(0) == 1;
  Bridge b(echo);
  std::string batch;
  for (int i = 0; i < 10000; ++i) batch += R"({"id":)" + std::to_string(i) + R"(,"cmd":"get_app_info"})" "\n";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Written from a thread of its own: the replies fill our pipe while we still send.
    std::thread writer([&] { b.send(batch); });
    b.read_lines(10000);
    writer.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rates()[echo ? "echo pipelined" : "quillet pipelined"].push_back(10000 / secs);
  }
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 10000, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Pipelined)->Arg(0)->Arg(1)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--echo") return run_echo();
  if (!quillet::bench::run_benchmarks(argc, argv)) return 1;
  for (const char* way : {"sequential", "pipelined"}) {
    const auto& ours = rates()[std::string("quillet ") + way];
    const auto& echo = rates()[std::string("echo ") + way];
    if (ours.empty() || echo.empty()) continue;
    const double q = quillet::bench::median(ours), e = quillet::bench::median(echo);
    std::printf("bridge %s: quillet %.0f calls/s; echo program %.0f calls/s; ratio %.2f (goal: at least 0.5)\n", way, q,
                e, q / e);
  }
  return 0;
}
