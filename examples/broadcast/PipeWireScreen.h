#pragma once
// PipeWireScreen: a screen read from a PipeWire video node: the node a ScreenCast portal names (through
// the remote it opened) or any node of the user's daemon by name or serial (a camera, another program's
// stream). It takes BGRx, BGRA, RGBx or RGBA at the node's own size in memory buffers and converts each
// frame, on PipeWire's thread (mapping a shared buffer for that frame only), to NV12 with libyuv's BT.601
// limited-range matrix, the one the X display source and the host use. Frames come when the node sends one (a
// screen cast sends one when the screen changes); the newest waits for next(). The stream ends when its node
// goes away, the daemon goes or the stream fails. next() and the statistics from one thread, any one.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/CommandLine.h"

namespace ky::demo {

using tools::FrameSize;

class PipeWireScreen {
public:
    /// The node to read: `nodeId` on the remote `remoteFd` (taken over) a portal opened, or, with
    /// remoteFd negative, the node of the user's daemon whose name, serial or id is `node`.
    struct Target {
        int remoteFd = -1;
        std::uint32_t nodeId = 0;
        std::string node;
    };
    /// Connects and links to the node; nothing (and `error` set) when there is no daemon or no such node.
    static std::unique_ptr<PipeWireScreen> open(const Target& target, std::string& error);
    ~PipeWireScreen();
    PipeWireScreen(const PipeWireScreen&) = delete;
    PipeWireScreen& operator=(const PipeWireScreen&) = delete;

    enum class Next { Frame, Nothing, Ended };
    /// Waits up to `timeoutSeconds` for a frame newer than the last one taken and copies it into `luma`
    /// (stride: the width) and `chroma` (interleaved U V, stride: the width rounded up to even), its size
    /// in `size`. Ended once the stream ended and no frame is left (endReason() says why).
    Next next(std::vector<std::uint8_t>& luma, std::vector<std::uint8_t>& chroma, FrameSize& size,
              double timeoutSeconds);
    std::string endReason() const;

    /// Frames converted, and the CPU time PipeWire's thread spent on them (taking, converting, giving back).
    std::uint64_t framesConverted() const;
    double cpuSeconds() const;

private:
    struct Stream;
    explicit PipeWireScreen(std::unique_ptr<Stream> stream);
    std::unique_ptr<Stream> stream_;
};

}  // namespace ky::demo
