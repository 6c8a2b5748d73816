// Thumbnail lanes benchmark: 100 photos of 24 megapixels (hard links to one
// 6000 x 4000 JPEG, so both sides read the same cached bytes) through
// request_thumbnails at 256 with a cold cache, until the last "thumbnail-result",
// against ffmpeg -threads 1 making the same 100 thumbnails with as many runs in
// parallel as there are image lanes (counted from the processors the process may
// run on, as the program counts them). The ratio ffmpeg / ours is printed; above 1
// means the lanes are faster.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "media/ffmpeg.h"
#include "media/thumbnail_lanes.h"
#include "services/services.h"
#include "tools/tools.h"

namespace fs = std::filesystem;
using namespace quillet;
using namespace quillet::media;

namespace {

constexpr int kPhotos = 100;
constexpr std::uint32_t kSize = 256;

std::size_t lanes_here() {
  // The same count the scheduler starts with: from the processors this process may
  // run on, so that a pinned run compares equal parallelism.
  return image_lane_count(available_processors());
}

struct Workspace {
  fs::path dir;
  fs::path ffmpeg;
  std::vector<fs::path> photos;
  std::vector<double> ours_seconds, ffmpeg_seconds;

  Workspace() {
    dir = bench::make_scratch_dir();
    auto found = locate_tool(kFfmpegFileName, kFfmpegPathVar, process_tool_search_context(read_program_environment()));
    if (!found) {
      std::fprintf(stderr, "ffmpeg not found\n");
      std::abort();
    }
    ffmpeg = *found;
    const fs::path source = dir / "photo-24mp.jpg";
    auto made = run_tool(ffmpeg, {"-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc2=size=6000x4000,noise=alls=20:allf=t", "-frames:v", "1", "-q:v", "3",
                                  source.native()}, std::stop_token(), "cancelled");
    if (!made.ok() || made->status != 0) std::abort();
    fs::create_directories(dir / "photos");
    for (int i = 0; i < kPhotos; ++i) {
      photos.push_back(dir / "photos" / ("p" + std::to_string(i) + ".jpg"));
      fs::create_hard_link(source, photos.back());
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

std::string uuid_for(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", i);
  return buf;
}

void BM_Lanes_Quillet(benchmark::State& state) {
  Workspace& w = workspace();
  const fs::path profile = w.dir / "profile";
  Services services{ProfileLayout(profile)};
  std::mutex mu;
  std::condition_variable cv;
  int results = 0;
  services.events().connect([&](std::string_view event, std::string_view) {
    if (event != kThumbnailResultEvent) return;
    std::lock_guard lock(mu);
    ++results;
    cv.notify_all();
  });
  ThumbnailScheduler& scheduler = services.part<ThumbnailScheduler>();
  std::vector<models::Asset> assets;
  for (int i = 0; i < kPhotos; ++i) {
    models::Asset a;
    a.id = uuid_for(i);
    a.full_path = w.photos[static_cast<std::size_t>(i)].string();
    a.asset_type = models::AssetType::Image;
    assets.push_back(a);
  }
  std::uint64_t generation = 0;
  bench::time_iterations(state, w.ours_seconds, "", [&] {
    std::error_code ec;
    fs::remove_all(profile / "cache", ec);  // cold
    {
      std::lock_guard lock(mu);
      results = 0;
    }
    scheduler.enqueue_thumbnail_requests(++generation, assets, kSize);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return results == kPhotos; });
    return true;
  });
  services.events().connect(nullptr);
}
BENCHMARK(BM_Lanes_Quillet)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Lanes_Ffmpeg(benchmark::State& state) {
  Workspace& w = workspace();
  const std::size_t lanes = lanes_here();
  bench::time_iterations(state, w.ffmpeg_seconds, "ffmpeg failed", [&] {
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (std::size_t l = 0; l < lanes; ++l) {
      workers.emplace_back([&] {
        for (int i; (i = next++) < kPhotos;) {
          const fs::path out = w.dir / ("ffmpeg-" + std::to_string(i) + ".jpg");
          auto run = run_tool(w.ffmpeg, build_ffmpeg_thumbnail_args(w.photos[static_cast<std::size_t>(i)], out,
                                                                     models::AssetType::Image, kSize, false),
                                                                     std::stop_token(), "cancelled");
          if (!run.ok() || run->status != 0) failed = true;
        }
      });
    }
    for (auto& t : workers) t.join();
    return !failed;
  });
}
BENCHMARK(BM_Lanes_Ffmpeg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::run_benchmarks(argc, argv)) return 1;
  Workspace& w = workspace();
  if (!w.ours_seconds.empty() && !w.ffmpeg_seconds.empty()) {
    const double ours = bench::median(w.ours_seconds), theirs = bench::median(w.ffmpeg_seconds);
    std::printf("%d photos of 24 MP to %u px thumbnails on %zu image lanes: request_thumbnails median %.0f ms, "
                "ffmpeg -threads 1 x%zu median %.0f ms, ratio ffmpeg/ours %.2fx (goal: at least 1.5)\n",
                kPhotos, kSize, lanes_here(), ours * 1e3, lanes_here(), theirs * 1e3, theirs / ours);
  }
  return 0;
}
