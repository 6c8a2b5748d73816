// Thumbnail benchmark: a 24-megapixel JPEG (6000 x 4000) to a 256-pixel JPEG
// thumbnail, decoded and reduced in process (decode_image_file +
// save_thumbnail_image) against ffmpeg with one thread scaling the same file to
// the same box (the thumbnail command line the lanes fall back to), in the same
// run. The ratio ffmpeg / ours is printed; above 1 means we are faster.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "media/ffmpeg.h"
#include "media/image_codec.h"
#include "tools/tools.h"

namespace fs = std::filesystem;
using namespace quillet;
using namespace quillet::media;

namespace {

constexpr std::uint32_t kThumbnail = 256;

struct Workspace {
  fs::path dir;
  fs::path source;
  fs::path ffmpeg;
  std::vector<double> ours_seconds, ffmpeg_seconds;

  Workspace() {
    dir = bench::make_scratch_dir();
    source = dir / "photo-24mp.jpg";
    auto found = locate_tool(kFfmpegFileName, kFfmpegPathVar, process_tool_search_context(read_program_environment()));
    if (!found) {
      std::fprintf(stderr, "ffmpeg not found\n");
      std::abort();
    }
    ffmpeg = *found;
    // A busy test pattern with noise, so the JPEG carries photo-like detail.
    auto made = run_tool(ffmpeg, {"-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc2=size=6000x4000,noise=alls=20:allf=t", "-frames:v", "1", "-q:v", "3",
                                  source.native()}, std::stop_token(), "cancelled");
    if (!made.ok() || made->status != 0) {
      std::fprintf(stderr, "cannot make the source picture\n");
      std::abort();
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

void BM_Thumbnail_Quillet(benchmark::State& state) {
  Workspace& w = workspace();
  const fs::path out = w.dir / "ours.jpg";
  bench::time_iterations(state, w.ours_seconds, "thumbnail failed", [&] {
    auto raster = decode_image_file(w.source);
    return raster.ok() && save_thumbnail_image(std::move(raster).value(), out, kThumbnail).ok();
  });
}
BENCHMARK(BM_Thumbnail_Quillet)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

void BM_Thumbnail_Ffmpeg(benchmark::State& state) {
  Workspace& w = workspace();
  const fs::path out = w.dir / "ffmpeg.jpg";
  const auto args = build_ffmpeg_thumbnail_args(w.source, out, models::AssetType::Image, kThumbnail, false);
  bench::time_tool_runs(state, w.ffmpeg_seconds, w.ffmpeg, args, "ffmpeg failed");
}
BENCHMARK(BM_Thumbnail_Ffmpeg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::run_benchmarks(argc, argv)) return 1;

  Workspace& w = workspace();
  if (!w.ours_seconds.empty() && !w.ffmpeg_seconds.empty()) {
    const double ours = bench::median(w.ours_seconds), theirs = bench::median(w.ffmpeg_seconds);
    std::printf("24 MP JPEG to a %u px thumbnail: decode_image_file + save_thumbnail_image median %.1f ms, "
                "ffmpeg -threads 1 median %.1f ms, ratio ffmpeg/ours %.2fx (goal: at least 1)\n",
                kThumbnail, ours * 1e3, theirs * 1e3, theirs / ours);
  }
  return 0;
}
