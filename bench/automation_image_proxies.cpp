// Image proxies of an automation job: twenty 24-megapixel JPEGs (6000 x 4000), each
// decoded, fitted into 2048 pixels with Lanczos3 and written as a JPEG of quality 85
// (the step the job preparation runs per photo), against ffmpeg with one thread
// scaling the same files with its Lanczos filter, in the same run. The ratio
// ffmpeg / ours is printed; above 1 means we are faster.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "media/keyword_stills.h"
#include "tools/tools.h"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

constexpr int kPhotos = 20;
constexpr std::uint32_t kProxySide = 2048;

struct Workspace {
  fs::path dir;
  std::vector<fs::path> sources;
  fs::path ffmpeg;
  std::vector<double> ours_seconds, ffmpeg_seconds;

  Workspace() {
    dir = bench::make_scratch_dir();
    auto found = locate_tool(kFfmpegFileName, kFfmpegPathVar, process_tool_search_context(read_program_environment()));
    if (!found) {
      std::fprintf(stderr, "ffmpeg not found\n");
      std::abort();
    }
    ffmpeg = *found;
    for (int n = 0; n < kPhotos; ++n) {
      const fs::path source = dir / ("photo-" + std::to_string(n) + ".jpg");
      // A busy pattern with noise, each photo its own, so the JPEGs carry photo-like detail.
      auto made = run_tool(ffmpeg, {"-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
                                    "testsrc2=size=6000x4000,noise=alls=20:allf=t,hue=h=" + std::to_string(n * 17),
                                    "-frames:v", "1", "-q:v", "3", source.native()}, std::stop_token(), "cancelled");
      if (!made.ok() || made->status != 0) {
        std::fprintf(stderr, "cannot make the source pictures\n");
        std::abort();
      }
      sources.push_back(source);
    }
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

void BM_ImageProxies_Quillet(benchmark::State& state) {
  Workspace& w = workspace();
  const fs::path out = w.dir / "ours.jpg";
  bench::time_iterations(state, w.ours_seconds, "proxy failed", [&] {
    for (const fs::path& source : w.sources)
      if (!media::encode_still_jpeg(source, out, kProxySide, media::ResizeFilter::Lanczos3).ok()) return false;
    return true;
  });
}
BENCHMARK(BM_ImageProxies_Quillet)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ImageProxies_Ffmpeg(benchmark::State& state) {
  Workspace& w = workspace();
  const fs::path out = w.dir / "ffmpeg.jpg";
  bench::time_iterations(state, w.ffmpeg_seconds, "ffmpeg failed", [&] {
    for (const fs::path& source : w.sources) {
      auto run = run_tool(w.ffmpeg, {"-hide_banner", "-v", "error", "-y", "-threads", "1", "-i", source.native(),
                                     "-vf", "scale=2048:-1:flags=lanczos", "-q:v", "3", out.native()},
                                     std::stop_token(), "cancelled");
      if (!run.ok() || run->status != 0) return false;
    }
    return true;
  });
}
BENCHMARK(BM_ImageProxies_Ffmpeg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::run_benchmarks(argc, argv)) return 1;

  Workspace& w = workspace();
  if (!w.ours_seconds.empty() && !w.ffmpeg_seconds.empty()) {
    const double ours = bench::median(w.ours_seconds), theirs = bench::median(w.ffmpeg_seconds);
    std::printf("%d 24 MP JPEGs to 2048 px image proxies: encode_still_jpeg (Lanczos3, quality 85) median %.0f ms, "
                "ffmpeg -threads 1 scale=2048:-1:flags=lanczos median %.0f ms, ratio ffmpeg/ours %.2fx "
                "(goal: at least 1)\n",
                kPhotos, ours * 1e3, theirs * 1e3, theirs / ours);
  }
  return 0;
}
