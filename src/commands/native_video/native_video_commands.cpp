// Native video playback over the page: open, update and close a player session.
// Every request of the stdio bridge comes from the main window.

#include <cstdint>
#include <string>

#include "media/native_video/platform/native_video_service.h"
#include "platform/program_location.h"
#include "shell/command.h"

namespace quillet {

namespace {

using media::native_video::NativeVideoService;
using media::native_video::NativeVideoState;
using media::native_video::VideoBounds;
using media::native_video::VideoUpdate;
using shell::App;
using shell::Mode;

class MainWindowCaller : public media::native_video::HostWindow {
 public:
  explicit MainWindowCaller(shell::MainWindow& window) : window_(window) {}
  std::string label() const override { return window_.snapshot().label; }
  Result<std::uint64_t> native_handle() override { return window_.native_handle(); }
  Result<double> scale_factor() override { return window_.scale_factor(); }

 private:
  shell::MainWindow& window_;
};

}  // namespace

}  // namespace quillet

QUILLET_COMMANDS(native_video) {
  using namespace quillet;
  list.add("open_native_video", Mode::awaited, {"assetId", "sessionId", "bounds", "autoplay"},
           [](App& app, std::string asset_id, std::string session_id, VideoBounds bounds,
              bool autoplay) -> Result<NativeVideoState> {
             NativeVideoService& service = app.services().part<NativeVideoService>();
             MainWindowCaller caller(app.window());
             return service.open(caller, app.services().catalog(), platform::resource_dir(), asset_id, session_id,
                                  bounds, autoplay);
           });
  list.add("update_native_video", Mode::awaited, {"sessionId", "update"},
           [](App& app, std::string session_id, VideoUpdate update) -> Result<NativeVideoState> {
             NativeVideoService& service = app.services().part<NativeVideoService>();
             MainWindowCaller caller(app.window());
             return service.update(caller, session_id, update);
           });
  list.add("close_native_video", Mode::sync, {"sessionId"}, [](App& app, std::string session_id) -> Status {
    NativeVideoService& service = app.services().part<NativeVideoService>();
    return service.close_session(app.window().snapshot().label, session_id);
  });
}
