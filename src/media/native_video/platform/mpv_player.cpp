/*
 * Runs one libmpv player inside a child window. Creation makes the window, loads the library, sets
 * the options, starts the core, and only then asks for the video. After that the state changes
 * only when someone pumps: pumping drains libmpv's event queue into the state that callers read.
 * An update sets properties directly, but a seek pumps by itself until the events show that it has
 * ended. Once an error stands in the state, later seeks fail with it.
 */
#include "media/native_video/platform/mpv_player.h"

#include <dlfcn.h>
#include <mpv/client.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "lib/text.h"
#include "platform/shared_library.h"

namespace quillet::media::native_video {

// Named rather than anonymous: MpvPlayer holds these types.
namespace mpv_entry {

// The entry points, looked up by name in this order.
struct MpvApi {
  // decltype takes the signatures from libmpv's header without needing the symbols at link time,
  // so the calls are type-checked although the library is only opened at run time.
  decltype(&::mpv_create) create = nullptr;
  decltype(&::mpv_initialize) initialize = nullptr;
  decltype(&::mpv_terminate_destroy) terminate_destroy = nullptr;
  decltype(&::mpv_set_option_string) set_option_string = nullptr;
  decltype(&::mpv_command) command = nullptr;
  decltype(&::mpv_set_property) set_property = nullptr;
  decltype(&::mpv_get_property) get_property = nullptr;
  decltype(&::mpv_observe_property) observe_property = nullptr;
  decltype(&::mpv_wait_event) wait_event = nullptr;
  decltype(&::mpv_error_string) error_string = nullptr;
};

// Reply ids of the observed properties.
enum Observed : std::uint64_t { kTimePos = 1, kDuration, kPause, kMute, kWidth, kHeight };

// The longest a seek may hold the player's thread, and below it the sleep between two looks at the
// events.
constexpr auto kSeekBudget = std::chrono::seconds(10);
constexpr auto kSeekPoll = std::chrono::milliseconds(2);

}  // namespace mpv_entry
using namespace mpv_entry;

class MpvPlayer {
 public:
  // Released in the reverse order of creation: the handle, the library, the window.
  ~MpvPlayer() {
    // Creation can fail at any step, so each resource is tested before it is released. The handle
    // goes first because terminate_destroy is code inside the module, and the player may draw into
    // the window until it returns.
    if (handle) api.terminate_destroy(handle);
    if (module) ::dlclose(module);
    window.reset();
  }

  std::unique_ptr<VideoChildWindow> window;
  void* module = nullptr;
  MpvApi api;
  mpv_handle* handle = nullptr;
  NativeVideoState state;
  // Seeks libmpv has begun, and how many had begun at its last playback restart.
  // A seek is over once a restart follows a seek begun after its command: neither
  // the "seeking" flag (false again, or not yet true, between two looks) nor a
  // restart alone (one still owed to the loading or an earlier seek) can tell.
  std::uint64_t seeks_begun = 0;
  std::uint64_t seeks_restarted = 0;

  // libmpv reports errors as negative numbers; zero and above are success. Needs error_string, so
  // it may be called only after load_player has succeeded.
  Status check(int status) const {
    if (status >= 0) return {};
    const char* text = api.error_string(status);
    return fail(utf8_lossy(text ? text : ""));
  }
};

void MpvPlayerDeleter::operator()(MpvPlayer* player) const { delete player; }

namespace {

// libmpv takes NUL-terminated texts: one with a NUL inside cannot be passed whole.
Status no_nul(const std::string& text) {
  // The position counts bytes from 0: a NUL right after "ab" is reported at 2.
  if (auto at = text.find('\0'); at != std::string::npos)
    return fail("nul byte found in provided data at position: " + std::to_string(at));
  return {};
}

Status set_mpv_option(MpvPlayer& p, const std::string& name, const std::string& value) {
  QTRY(no_nul(name));
  QTRY(no_nul(value));
  return p.check(p.api.set_option_string(p.handle, name.c_str(), value.c_str()));
}

Status set_mpv_flag_property(MpvPlayer& p, const std::string& name, bool value) {
  QTRY(no_nul(name));
  // MPV_FORMAT_FLAG makes libmpv read an int, so the address of a bool would not do.
  int flag = value ? 1 : 0;
  return p.check(p.api.set_property(p.handle, name.c_str(), MPV_FORMAT_FLAG, &flag));
}

Status run_mpv_command(MpvPlayer& p, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  for (const std::string& a : args) {
    QTRY(no_nul(a));
    argv.push_back(a.c_str());
  }
  // libmpv finds the end of the command by this null pointer. The other entries point into `args`,
  // which outlives the call.
  argv.push_back(nullptr);
  return p.check(p.api.command(p.handle, argv.data()));
}

Result<double> read_time_pos(MpvPlayer& p) {
  double value = 0;
  QTRY(p.check(p.api.get_property(p.handle, "time-pos", MPV_FORMAT_DOUBLE, &value)));
  // NaN and infinity become 0, and so does a time slightly below zero, such as -0.02.
  return std::isfinite(value) ? std::max(value, 0.0) : 0.0;
}

// Owns the player while it works: on a failure `p` is destroyed here, which closes the module and
// the window with it.
Result<MpvPlayerPtr> load_player(MpvPlayerPtr p, const std::filesystem::path& library) {
  // RTLD_NOW makes an unresolved function of the library fail here, not at some later call;
  // RTLD_LOCAL keeps its symbols out of the lookups of libraries loaded afterwards.
  p->module = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!p->module) {
    const char* why = ::dlerror();
    return fail(std::string("Cannot load native video runtime: ") + (why ? why : ""));
  }
  MpvApi& api = p->api;
  const char* missing = nullptr;
  // After the first failure the remaining lookups are skipped, so the error names the first absent
  // entry point in the order below.
  auto sym = [&](auto& fn, const char* name) {
    if (!missing && !platform::resolve_symbol(p->module, fn, name)) missing = name;
  };
  sym(api.create, "mpv_create");
  sym(api.initialize, "mpv_initialize");
  sym(api.terminate_destroy, "mpv_terminate_destroy");
  sym(api.set_option_string, "mpv_set_option_string");
  sym(api.command, "mpv_command");
  sym(api.set_property, "mpv_set_property");
  sym(api.get_property, "mpv_get_property");
  sym(api.observe_property, "mpv_observe_property");
  sym(api.wait_event, "mpv_wait_event");
  sym(api.error_string, "mpv_error_string");
  if (missing) return fail(std::string("Native video runtime is missing ") + missing);
  return p;
}

}  // namespace

Result<MpvPlayerPtr> create_mpv_player(VideoWindowHost& windows, std::uint64_t parent,
                                       const std::filesystem::path& library, const std::filesystem::path& video,
                                       const VideoBounds& page_bounds, double scale_factor, bool autoplay) {
  MpvPlayerPtr p(new MpvPlayer);
  // The window comes first because its handle is needed for the "wid" option, which must be set
  // before the player is initialized.
  p->window = QTRY(windows.create_child(parent));
  p = QTRY(load_player(std::move(p), library));
  p->handle = p->api.create();
  if (!p->handle) return fail("Cannot create native video player");

  // These are set between create and initialize, because some of them, such as "config", take
  // effect only then. "keep-open" holds the last frame at the end of the video instead of
  // unloading it, and "idle" keeps the core alive while no file is loaded. Sound starts muted
  // whatever `autoplay` says.
  const std::string options[][2] = {
      {"config", "no"},
      {"terminal", "no"},
      {"load-scripts", "no"},
      {"ytdl", "no"},
      {"osc", "no"},
      {"osd-level", "0"},
      {"input-default-bindings", "no"},
      {"input-vo-keyboard", "no"},
      {"input-cursor", "no"},
      {"audio-file-auto", "no"},
      {"sub-auto", "no"},
      {"cover-art-auto", "no"},
      {"keep-open", "yes"},
      {"idle", "yes"},
      {"force-window", "yes"},
      {"vo", "gpu"},
      // OpenGL, not libmpv's automatic choice: that probes Vulkan first, and the
      // Vulkan loader of this platform closes file descriptor 0 when it finds no
      // driver, which would cut the program's request stream.
      {"gpu-api", "opengl"},
      // Where the only renderer is a software one (a virtual display, a machine
      // without a graphics driver) it still draws the picture.
      {"gpu-sw", "yes"},
      {"hwdec", "auto-safe"},
      {"mute", "yes"},
      {"pause", autoplay ? "no" : "yes"},
      {"wid", std::to_string(p->window->handle())},
  };
  for (const auto& [name, value] : options) QTRY(set_mpv_option(*p, name, value));
  QTRY(p->check(p->api.initialize(p->handle)));

  const std::pair<const char*, mpv_format> observed[] = {
      {"time-pos", MPV_FORMAT_DOUBLE}, {"duration", MPV_FORMAT_DOUBLE}, {"pause", MPV_FORMAT_FLAG},
      {"mute", MPV_FORMAT_FLAG},       {"width", MPV_FORMAT_INT64},     {"height", MPV_FORMAT_INT64},
  };
  // The ids are counted up from kTimePos, so the list above must keep the order of Observed:
  // "duration" is second and gets 2, which is kDuration. Swapping two entries would write one
  // property into another's field.
  std::uint64_t reply_id = kTimePos;
  for (const auto& [name, format] : observed) QTRY(p->check(p->api.observe_property(p->handle, reply_id++, name, format)));

  place_video_window(*p->window, scale_video_bounds(page_bounds, scale_factor));
  if (!is_valid_utf8(video.native())) return fail("Invalid video path");
  // Success means only that libmpv accepted the command. A file it cannot open or decode shows up
  // later, as an end-file event during a pump.
  QTRY(run_mpv_command(*p, {"loadfile", video.native(), "replace"}));

  // The state is read right after creation, before any event has been pumped, so it is filled here
  // to match the "pause" and "mute" options.
  p->state = NativeVideoState{};
  p->state.paused = !autoplay;
  p->state.muted = true;
  return p;
}

const NativeVideoState& player_state(const MpvPlayer& player) { return player.state; }

bool player_window_exists(MpvPlayer& player) { return player.window->exists(); }

void pump_native_video_events(MpvPlayer& p) {
  p.window->pump();
  NativeVideoState& s = p.state;
  for (;;) {
    // A timeout of 0 returns at once, with MPV_EVENT_NONE when the queue is empty. The event's
    // data is valid only until the next wait_event, so the values are copied out.
    mpv_event* e = p.api.wait_event(p.handle, 0.0);
    if (!e || e->event_id == MPV_EVENT_NONE) return;
    switch (e->event_id) {
      case MPV_EVENT_SHUTDOWN:
        s.error = "Video player stopped";
        return;
      case MPV_EVENT_END_FILE: {
        auto* end = static_cast<mpv_event_end_file*>(e->data);
        // A normal end, a stop or a replaced file also arrives here and must not set an error.
        if (!end || end->reason != MPV_END_FILE_REASON_ERROR) break;
        if (end->error < 0) {
          const char* text = p.api.error_string(end->error);
          s.error = utf8_lossy(text ? text : "");
        } else {
          s.error = "Cannot decode video";
        }
        break;
      }
      case MPV_EVENT_FILE_LOADED:
        s.ready = true;
        break;
      case MPV_EVENT_SEEK:
        ++p.seeks_begun;
        break;
      case MPV_EVENT_PLAYBACK_RESTART:
        // Copied, not increased by one, because one restart can answer several seeks: if seeks 4
        // and 5 begin before it, this goes straight to 5.
        p.seeks_restarted = p.seeks_begun;
        break;
      case MPV_EVENT_PROPERTY_CHANGE: {
        auto* prop = static_cast<mpv_event_property*>(e->data);
        // A property without a value, such as the duration before loading, comes without data; the
        // field keeps what it had.
        if (!prop || !prop->data) break;
        auto seconds = [&](double& field) {
          if (prop->format != MPV_FORMAT_DOUBLE) return;
          double v = *static_cast<double*>(prop->data);
          field = std::isfinite(v) && v > 0 ? v : 0;
        };
        auto flag = [&](bool& field) {
          if (prop->format == MPV_FORMAT_FLAG) field = *static_cast<int*>(prop->data) != 0;
        };
        auto integer = [&](std::int64_t& field) {
          if (prop->format == MPV_FORMAT_INT64) field = *static_cast<std::int64_t*>(prop->data);
        };
        switch (e->reply_userdata) {
          case kTimePos: seconds(s.position); break;
          case kDuration: seconds(s.duration); break;
          case kPause: flag(s.paused); break;
          case kMute: flag(s.muted); break;
          case kWidth: integer(s.width); break;
          case kHeight: integer(s.height); break;
          default: break;
        }
        break;
      }
      default:
        break;
    }
  }
}

Status apply_native_video_update(MpvPlayer& p, const VideoUpdate& update) {
  // These bounds are already in window pixels, unlike the page bounds given at creation. A later
  // step that fails does not undo the earlier ones.
  if (update.bounds) place_video_window(*p.window, *update.bounds);
  if (update.paused) QTRY(set_mpv_flag_property(p, "pause", *update.paused));
  if (update.muted) QTRY(set_mpv_flag_property(p, "mute", *update.muted));
  if (update.position) {
    // Seeks begun before this one are counted now, so that only this one's end counts.
    pump_native_video_events(p);
    if (p.state.error) return fail(*p.state.error);
    // With 2 seeks begun and 1 restarted, a late restart for the second gives 2, which is not
    // above 2. Only a restart after this seek has begun gives 3 and ends the wait.
    const std::uint64_t begun_before = p.seeks_begun;
    QTRY(run_mpv_command(p, {"seek", seek_position_text(*update.position), "absolute+exact"}));
    auto start = std::chrono::steady_clock::now();
    for (;;) {
      pump_native_video_events(p);
      if (p.state.error) return fail(*p.state.error);
      if (p.seeks_restarted > begun_before) break;
      // Checked after the pump, so a seek that has just finished is not reported as timed out.
      if (std::chrono::steady_clock::now() - start > kSeekBudget) return fail("Video seek timed out");
      std::this_thread::sleep_for(kSeekPoll);
    }
  } else {
    pump_native_video_events(p);
    // Without a seek, the position is read afresh only when pausing, because the last pumped time
    // may lag behind the frame it stopped on.
    if (!(update.paused && *update.paused)) return {};
  }
  p.state.position = QTRY(read_time_pos(p));
  return {};
}

void place_video_window(VideoChildWindow& window, const VideoBounds& window_bounds) {
  // Bounds that give no rectangle hide the window; a later update with usable bounds places it
  // again.
  if (auto rect = video_window_rect(window_bounds)) window.place(*rect);
  else window.hide();
}

}  // namespace quillet::media::native_video
