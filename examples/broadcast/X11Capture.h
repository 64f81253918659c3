#pragma once
// X11Capture: the screen of an X display, read through the MIT shared-memory extension into one BGRX
// image (the root window as the server holds it, 24 or 32 bits deep), with the cursor drawn in from
// XFixes where the server has it, then converted to NV12 with libyuv's BT.601 limited-range matrix, the
// one the host's PNG writer reads back with. The display's size is read on every capture, so a resized
// screen gives frames of its new size. The video thread only.

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/CommandLine.h"

namespace ky::demo {

using tools::FrameSize;

class X11Capture {
public:
    /// Connects to `display` (empty: $DISPLAY); check ok().
    explicit X11Capture(const std::string& display);
    ~X11Capture();
    X11Capture(const X11Capture&) = delete;
    X11Capture& operator=(const X11Capture&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    /// The display's name as connected to (":0", never empty once ok).
    const std::string& displayName() const { return name_; }
    /// The screen's size at the last capture (at the connection before the first).
    FrameSize size() const { return size_; }
    bool drawsCursor() const { return hasXFixes_; }

    /// Captures the screen into `luma` (stride: the width) and `chroma` (interleaved U V, stride: the
    /// width rounded up to even), resized to the screen's size. False when the display went away or
    /// refused the capture; error() says why.
    bool capture(std::vector<std::uint8_t>& luma, std::vector<std::uint8_t>& chroma);

private:
    bool attachSegment(FrameSize size);
    void detachSegment();
    void drawCursor();
    bool fail(std::string message);

    std::string name_;
    std::string error_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    FrameSize size_;
    bool hasXFixes_ = false;
    xcb_shm_seg_t segment_ = 0;
    std::uint8_t* pixels_ = nullptr;  // the shared segment: size_ x 4 bytes, B G R X
    std::size_t segmentBytes_ = 0;
};

}  // namespace ky::demo
