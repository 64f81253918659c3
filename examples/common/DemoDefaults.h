#pragma once
// The defaults ky-broadcast and ky-demo share, so that a broadcaster run by hand sends what the demo does.

#include "tools/CommandLine.h"

namespace ky::demo {

/// The size RTC apps send a shared screen at, laid along the screen and never enlarging one that fits;
/// --target 0x0 sends the screen's own size.
inline constexpr tools::FrameSize kDefaultTarget{720, 1280};

/// Frames a second the sources offer unless told: the moving pattern's, and an X display's.
inline constexpr double kPatternFramesPerSecond = 60;
inline constexpr double kDisplayFramesPerSecond = 30;

}  // namespace ky::demo
