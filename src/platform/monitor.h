#pragma once
// The primary monitor's work area, and fitting a window size into it.

#include <cstdint>
#include <optional>

namespace quillet::platform {

struct PixelSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// Read from the X display of that name, the DISPLAY variable's value (libX11 is
// loaded at run time): the root window's _NET_WORKAREA for the current desktop,
// else the screen's size. nullopt when there is no display ("no monitor found").
std::optional<PixelSize> primary_work_area(std::string_view display_name);

// The size made to fit `work_area`: each side at most the area's, and at least 1.
// Without a work area the size is returned unchanged.
PixelSize clamp_window_size(std::int32_t width, std::int32_t height,
                            std::optional<PixelSize> work_area);

}  // namespace quillet::platform
