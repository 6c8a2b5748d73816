// Contact sheet benchmark: the six-frame sheet of a 60-second 1920x1080 H.264 clip
// as a local AI request part (local_ai_media_parts: six seeking ffmpeg runs, the
// frames laid out and encoded in process) against ffmpeg alone making a 3x2 sheet
// of six frames in one run (select, scale, tile), in the same run. The ratio
// ffmpeg / ours is printed; at least 1 means we are not slower.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "ai/local_ai/media_parts.h"
#include "profile/data_root.h"
#include "services/services.h"
#include "tools/tools.h"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

struct Workspace {
  fs::path dir;
  fs::path clip;
  fs::path ffmpeg;
  std::unique_ptr<Services> services;
  std::vector<double> ours_seconds, ffmpeg_seconds;

  Workspace() {
    dir = bench::make_scratch_dir();
    clip = dir / "clip-60s-1080p.mp4";
    auto found = locate_tool(kFfmpegFileName, kFfmpegPathVar, process_tool_search_context(read_program_environment()));
    if (!found) {
      std::fprintf(stderr, "ffmpeg not found\n");
      std::abort();
    }
    ffmpeg = *found;
    auto made = run_tool(ffmpeg, {"-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc2=size=1920x1080:rate=25:duration=60", "-c:v", "libx264", "-preset",
                                  "veryfast", "-pix_fmt", "yuv420p", clip.native()}, std::stop_token(), "cancelled");
    if (!made.ok() || made->status != 0) {
      std::fprintf(stderr, "cannot make the clip\n");
      std::abort();
    }
    services = std::make_unique<Services>(ProfileLayout(dir / "profile"));
  }
  ~Workspace() {
    services.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

void BM_ContactSheet_Quillet(benchmark::State& state) {
  Workspace& w = workspace();
  bench::time_iterations(state, w.ours_seconds, "contact sheet failed", [&] {
    auto parts = ai::local_ai::local_ai_media_parts(*w.services, w.clip, {});
    return parts.ok() && parts->size() == 2;
  });
}
BENCHMARK(BM_ContactSheet_Quillet)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ContactSheet_Ffmpeg(benchmark::State& state) {
  Workspace& w = workspace();
  // The same six instants (0 to 59.5 s in equal steps) as frame numbers at 25 fps.
  std::string select = "select='";
  const auto times = ai::local_ai::contact_sheet_frame_times(60000);
  for (std::size_t i = 0; i < times.size(); ++i)
    select += (i ? "+" : "") + std::string("eq(n\\,") + std::to_string(static_cast<int>(times[i] * 25)) + ")";
  select += "'";
  const std::string filter =
      select + "," + std::string(ai::local_ai::kContactSheetScaleFilter) + ",tile=3x2:padding=16:color=gray";
  const std::vector<std::string> args = {"-y", "-nostdin", "-hide_banner", "-loglevel", "error", "-i",
                                         w.clip.native(), "-an", "-vf", filter, "-frames:v", "1",
                                         "-q:v", "2", (w.dir / "ffmpeg-sheet.jpg").native()};
  bench::time_tool_runs(state, w.ffmpeg_seconds, w.ffmpeg, args, "ffmpeg failed");
}
BENCHMARK(BM_ContactSheet_Ffmpeg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::run_benchmarks(argc, argv)) return 1;

  Workspace& w = workspace();
  if (!w.ours_seconds.empty() && !w.ffmpeg_seconds.empty()) {
    const double ours = bench::median(w.ours_seconds), theirs = bench::median(w.ffmpeg_seconds);
    std::printf("Six-frame contact sheet of a 60 s 1080p H.264 clip: local_ai_media_parts median %.1f ms, "
                "ffmpeg select+scale+tile in one run median %.1f ms, ratio ffmpeg/ours %.2fx (goal: at least 1)\n",
                ours * 1e3, theirs * 1e3, theirs / ours);
  }
  return 0;
}
