#pragma once
// VideoSource: the screen the broadcaster "records": the built-in moving pattern, a Y4M file (looped),
// an X display (X11Capture) or PipeWire (PipeWireSource: the desktop's ScreenCast portal or a node),
// delivered as one NV12 frame that is reused for every sample, so the source costs one frame of memory (plus
// one chroma frame for a file, one BGRX frame for a display). The frame index is painted when the library
// locks the frame for conversion, so it counts converted frames: the host sees consecutive indices unless a
// frame is lost on the way. The video thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PipeWireSource.h"
#include "RURedOvarazEda/Platform/KYSampleBuffer.h"
#include "X11Capture.h"
#include "common/DemoDefaults.h"
#include "common/FramePattern.h"
#include "common/Y4mReader.h"
#include "tools/CommandLine.h"

namespace ky::demo {

using tools::FrameSize;

class VideoSource {
public:
    /// The moving pattern at `size` (at least FramePattern's minimum).
    explicit VideoSource(FrameSize size);
    /// A 4:2:0 Y4M file; check ok().
    explicit VideoSource(const std::string& y4mPath);
    /// The screen of an X display (empty name: $DISPLAY); check ok(). Its size follows the display's.
    struct X11Display {
        std::string name;
    };
    explicit VideoSource(X11Display display);
    /// The screen the desktop's ScreenCast portal grants, its restore token kept in `tokens`; check ok().
    struct ScreenCast {
        RestoreTokenFile tokens;
    };
    explicit VideoSource(ScreenCast cast);
    /// A PipeWire video node by name, serial or id; check ok().
    struct PipeWireNode {
        std::string node;
    };
    explicit VideoSource(PipeWireNode node);
    VideoSource(const VideoSource&) = delete;
    VideoSource& operator=(const VideoSource&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    FrameSize size() const { return size_; }
    /// The display's name as connected to; empty for the other sources.
    std::string displayName() const { return display_ ? display_->displayName() : std::string(); }
    /// The file's frame rate, 30 for a display, or `fallback` for the pattern and files without one.
    double framesPerSecond(double fallback) const;

    /// The PipeWire source, which sends a frame when one comes (awaitFrame), not at a pace (advance); null
    /// for the others.
    const PipeWireSource* pipeWire() const { return pipeWire_.get(); }
    /// PipeWire only: waits up to `timeoutSeconds` for a frame to send (a new one, or the last again);
    /// false when none is due yet or the stream ended (error() says so then).
    bool awaitFrame(double timeoutSeconds);

    /// Makes source frame `frameNumber` current; false when the file cannot be read any more or the
    /// display went away (error() says so).
    bool advance(std::uint64_t frameNumber);
    /// The CGImagePropertyOrientation code every frame carries (1, "up", unless set): how the picture
    /// is turned from the screen as the user sees it.
    static constexpr int kOrientationUp = 1;
    void setOrientation(int orientation);
    /// The current frame as a video sample buffer; valid until the next advance.
    const SampleBuffer& sample() const { return sample_; }

private:
    void setUpFrame();
    void describePixels();

    FrameSize size_;
    std::string error_;
    std::vector<std::uint8_t> luma_, chroma_;  // NV12
    std::vector<std::uint8_t> fileChroma_;     // U then V planes as the file holds them
    std::optional<FramePattern> pattern_;
    std::optional<Y4mReader> file_;
    std::unique_ptr<X11Capture> display_;
    std::unique_ptr<PipeWireSource> pipeWire_;
    SampleBuffer sample_;
    std::uint64_t framesLocked_ = 0;  // the index the next locked frame carries
    int orientation_ = kOrientationUp;
};

}  // namespace ky::demo
