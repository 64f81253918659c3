#pragma once
// PipeWireCamera: ky-host's frames as a PipeWire camera, a node of media class Video/Source that a
// browser, a recorder or any PipeWire client can pick. The node lives as long as this object: it offers
// I420 at the size of the newest frame (kWidthBeforeFirstFrame x kHeightBeforeFirstFrame until the
// first one), renegotiating when that size changes, in memfd buffers with a header (PTS: the frame's
// timestamp in nanoseconds of the monotonic clock, which PipeWire's own clock is too; sequence: the
// buffers sent). It drives its graph, one cycle and one buffer per frame (a frame that comes before the
// one ahead of it went out replaces it), and sends nothing in between, so a client keeps showing the
// last frame while no new one comes.
// A node that stops working (the daemon went away, say) is told once on stderr. offer() may be called
// from any thread; PipeWire's work runs on threads of its own.

#include <memory>
#include <string>

#include "RURedOvarazEda/Core/KYData.h"

namespace ky::demo {

class PipeWireCamera {
public:
    static constexpr int kWidthBeforeFirstFrame = 1280;
    static constexpr int kHeightBeforeFirstFrame = 720;

    /// Connects to the user's PipeWire daemon and publishes the node `name`; nothing (and `error` set)
    /// when there is no daemon or the node could not be made.
    static std::unique_ptr<PipeWireCamera> open(const std::string& name, std::string& error);
    /// Removes the node and leaves the daemon.
    ~PipeWireCamera();
    PipeWireCamera(const PipeWireCamera&) = delete;
    PipeWireCamera& operator=(const PipeWireCamera&) = delete;

    /// One frame: `i420` holds `width` x `height` packed I420 (shared, not copied, until it is sent);
    /// `timestampMs` is the broadcaster's media clock at conversion. A frame whose bytes do not fit its
    /// size is ignored.
    void offer(const Data& i420, int width, int height, double timestampMs);

private:
    struct Stream;
    explicit PipeWireCamera(std::unique_ptr<Stream> stream);
    std::unique_ptr<Stream> stream_;
};

}  // namespace ky::demo
