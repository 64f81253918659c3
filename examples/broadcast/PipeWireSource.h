#pragma once
// PipeWireSource: ky-broadcast's screen from PipeWire: the desktop's screen through the ScreenCast portal
// (--portal), its restore token kept in a RestoreTokenFile so the next run is not asked again, or any
// video node of the user's daemon (--pipewire NODE). A node sends a frame when its picture changes, a
// screen cast only when the screen does: when nothing came for kRepeatSeconds the last frame goes again,
// every kRepeatSeconds, so the stream and the host's view stay alive on a still screen at a cost of two
// frames a second. The cast ends when the desktop closes the session or the node goes. One thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RestoreTokenFile.h"
#include "tools/CommandLine.h"

namespace ky::demo {

using tools::FrameSize;
class PipeWireScreen;
class ScreenCastPortal;

class PipeWireSource {
public:
    static constexpr double kRepeatSeconds = 0.5;

    /// The screen the desktop grants; nothing (and `error` set) when it grants none.
    static std::unique_ptr<PipeWireSource> openPortal(const RestoreTokenFile& tokens, std::string& error);
    /// The node whose name, serial or id is `node`.
    static std::unique_ptr<PipeWireSource> openNode(const std::string& node, std::string& error);
    ~PipeWireSource();
    PipeWireSource(const PipeWireSource&) = delete;
    PipeWireSource& operator=(const PipeWireSource&) = delete;

    enum class Next {
        Frame,    // a new frame, copied into the planes
        Repeat,   // nothing new for a while: the planes hold the last frame still
        Nothing,  // nothing yet
        Ended,    // endReason() says why
    };
    /// Waits up to `timeoutSeconds` for what comes next; the planes as PipeWireScreen::next has them.
    Next next(std::vector<std::uint8_t>& luma, std::vector<std::uint8_t>& chroma, FrameSize& size,
              double timeoutSeconds);
    const std::string& endReason() const { return endReason_; }

    /// "portal" or the node asked for.
    std::string name() const { return portal_ ? "portal" : node_; }
    /// Whether the portal was given a restore token from an earlier run.
    bool offeredRestoreToken() const { return offeredRestoreToken_; }
    std::uint64_t framesReceived() const;
    std::uint64_t framesRepeated() const { return repeated_; }
    /// PipeWire's thread's CPU time per frame received (taking and converting it).
    double cpuSecondsPerFrame() const;

private:
    PipeWireSource();
    static double now();

    std::unique_ptr<ScreenCastPortal> portal_;
    std::unique_ptr<PipeWireScreen> screen_;
    std::string node_;
    bool offeredRestoreToken_ = false;
    std::optional<double> lastSentAt_;
    std::uint64_t repeated_ = 0;
    std::string endReason_;
};

}  // namespace ky::demo
