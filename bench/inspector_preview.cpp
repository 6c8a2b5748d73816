// Inspector preview benchmark: inspector_preview at 1600 of a catalogued 6000 x
// 4000 JPEG (reduced DCT decoding, cache emptied before each run) against ffmpeg
// -threads 1 scaling the same file to fit 1600, in the same run. The ratio
// ffmpeg / ours is printed; the goal is at least 2.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "db/repository/assets/asset_rows.h"
#include "media/inspector_preview/inspector_preview.h"
#include "lib/path_keys.h"
#include "media/ffmpeg.h"
#include "services/services.h"
#include "tools/tools.h"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

// Shrinks one generated 6000 x 4000 JPEG to 1600 pixels by two routes and prints how their median
// times compare. A workspace built on first use holds the picture, the catalog and one vector of
// seconds per route, and both benchmarks share it. main runs the benchmarks first and reads the
// vectors afterwards, so the ratio appears only when both routes left samples.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::uint32_t kBucket = 1600;

struct Workspace {
  fs::path dir;
  fs::path source;
  fs::path ffmpeg;
  std::vector<double> ours_seconds, ffmpeg_seconds;

  Workspace() {
    dir = bench::make_scratch_dir();
    source = dir / "photo-24mp.jpg";
    auto found = locate_tool(kFfmpegFileName, kFfmpegPathVar, process_tool_search_context(read_program_environment()));
    if (!found) std::abort();
    ffmpeg = *found;
    // The lavfi source has no end of its own, so -frames:v 1 is what stops ffmpeg after a single
    // picture.
    auto made = run_tool(ffmpeg, {"-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc2=size=6000x4000,noise=alls=20:allf=t", "-frames:v", "1", "-q:v", "3",
                                  source.native()}, std::stop_token(), "cancelled");
    if (!made.ok() || made->status != 0) std::abort();
    // This profile root is the one BM_Inspector_Quillet passes to ProfileLayout, so the two paths
    // must change together.
    fs::create_directories(dir / "profile" / "data");
    bench::make_catalog(dir / "profile" / "data" / "quillet.db");
  }
  ~Workspace() {
    // With an error_code a failed removal is ignored; an exception leaving a destructor would end
    // the program.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Workspace& workspace() {
  // Built on the first call and destroyed after main returns. main calls this too, so a run whose
  // filter picks neither benchmark still makes the picture.
  static Workspace w;
  return w;
}

void BM_Inspector_Quillet(benchmark::State& state) {
  Workspace& w = workspace();
  Services services{ProfileLayout(w.dir / "profile")};
  models::Asset asset;
  asset.id = kId;
  asset.full_path = w.source.string();
  asset.file_name = w.source.filename().string();
  asset.root_folder = asset.parent_folder = w.dir.string();
  asset.basename_key = basename_key_of_path(w.source);
  asset.asset_type = models::AssetType::Image;
  // SkipWithError only marks the run as failed; the return is needed to leave before the timing
  // starts.
  if (!db::save_asset(services.catalog(), {asset}).ok()) {
    state.SkipWithError("cannot catalogue the photo");
    return;
  }
  bench::time_iterations(state, w.ours_seconds, "preview failed", [&] {
    std::error_code ec;
    // The directory may not exist on the first pass; remove_all then removes nothing, and ec is
    // not looked at.
    fs::remove_all(services.profile().thumbnails_dir(), ec);  // cold
    auto made = media::inspector_preview::create_inspector_preview(services, kId, kBucket);
    // A call that succeeds but yields no preview counts as a failure too.
    return made.ok() && made->has_value();
  });
}
BENCHMARK(BM_Inspector_Quillet)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

void BM_Inspector_Ffmpeg(benchmark::State& state) {
  Workspace& w = workspace();
  const fs::path out = w.dir / "ffmpeg-1600.jpg";
  // The literal 1600 must follow kBucket. The filter keeps the aspect ratio, so 6000 x 4000
  // becomes 1600 x about 1067. -y lets each run overwrite the output of the run before.
  const std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-y", "-threads", "1", "-i",
                                         w.source.native(), "-frames:v", "1", "-vf",
                                         "scale=1600:1600:force_original_aspect_ratio=decrease", "-q:v", "3",
                                         out.native()};
  bench::time_tool_runs(state, w.ffmpeg_seconds, w.ffmpeg, args, "ffmpeg failed");
}
BENCHMARK(BM_Inspector_Ffmpeg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::run_benchmarks(argc, argv)) return 1;
  Workspace& w = workspace();
  // Either vector can be empty when a filter leaves a benchmark out; there is then no median to
  // divide by.
  if (!w.ours_seconds.empty() && !w.ffmpeg_seconds.empty()) {
    const double ours = bench::median(w.ours_seconds), theirs = bench::median(w.ffmpeg_seconds);
    // Times are kept in seconds and printed in milliseconds: 0.050 ours and 0.120 theirs print as
    // 50.0 ms, 120.0 ms and 2.40x.
    std::printf("6000 x 4000 JPEG to a %u px inspector preview: inspector_preview median %.1f ms, "
                "ffmpeg -threads 1 median %.1f ms, ratio ffmpeg/ours %.2fx (goal: at least 2)\n",
                kBucket, ours * 1e3, theirs * 1e3, theirs / ours);
  }
  return 0;
}
