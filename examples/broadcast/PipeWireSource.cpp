/*
 * Opens a PipeWire screen by way of a portal session or straight from a named node, and fills
 * still periods by telling the caller to send its last picture again. Both openers end in
 * PipeWireScreen::open, but only the portal one also holds a session, which next() checks for its
 * end before it waits on the screen. The time of the last Frame or Repeat decides both how long
 * next() waits and when a repeat is due. Once endReason_ holds a text, later calls return Ended at
 * once.
 */
#include "PipeWireSource.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

#include "PipeWireScreen.h"
#include "ScreenCastPortal.h"

namespace ky::demo {

PipeWireSource::PipeWireSource() = default;
// Defined here because deleting the members needs their complete types. They go in reverse order
// of declaration, so the screen is gone before the portal closes its session.
PipeWireSource::~PipeWireSource() = default;

std::unique_ptr<PipeWireSource> PipeWireSource::openPortal(const RestoreTokenFile& tokens,
                                                           std::string& error) {
    std::unique_ptr<PipeWireSource> self(new PipeWireSource);
    const std::string kept = tokens.path().empty() ? std::string() : tokens.read();
    self->offeredRestoreToken_ = !kept.empty();
    if (!(self->portal_ = ScreenCastPortal::start(kept, error))) return nullptr;
    // A token is good for one start: the portal's new one replaces it (none: the grant is not kept).
    if (std::string keepError;
        !tokens.path().empty() && !tokens.keep(self->portal_->restoreToken(), keepError))
        std::fprintf(stderr, "ky-broadcast: the portal's restore token is not kept: %s\n", keepError.c_str());
    PipeWireScreen::Target target;
    // From here the descriptor is no longer the portal's to close; the portal object stays for its
    // session.
    target.remoteFd = self->portal_->takeRemote();
    target.nodeId = self->portal_->nodeId();
    if (!(self->screen_ = PipeWireScreen::open(target, error))) return nullptr;
    return self;
}

std::unique_ptr<PipeWireSource> PipeWireSource::openNode(const std::string& node, std::string& error) {
    std::unique_ptr<PipeWireSource> self(new PipeWireSource);
    self->node_ = node;
    PipeWireScreen::Target target;
    target.node = node;
    if (!(self->screen_ = PipeWireScreen::open(target, error))) return nullptr;
    return self;
}

double PipeWireSource::now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

PipeWireSource::Next PipeWireSource::next(std::vector<std::uint8_t>& luma, std::vector<std::uint8_t>& chroma,
                                          FrameSize& size, double timeoutSeconds) {
    if (!endReason_.empty()) return Next::Ended;
    if (portal_) {
        if (const auto closed = portal_->closedReason()) {
            endReason_ = *closed;
            return Next::Ended;
        }
    }
    // Waits no longer than until the next repeat is due: last sent at 10.0, now 10.3 and a timeout
    // of 1.0 give 0.2 seconds. An overdue repeat gives 0, and before the first frame the whole
    // timeout applies.
    const double wait =
        lastSentAt_ ? std::clamp(*lastSentAt_ + kRepeatSeconds - now(), 0.0, timeoutSeconds) : timeoutSeconds;
    switch (screen_->next(luma, chroma, size, wait)) {
        case PipeWireScreen::Next::Frame:
            lastSentAt_ = now();
            return Next::Frame;
        case PipeWireScreen::Next::Ended:
            endReason_ = portal_ ? "the screen-cast session ended (" + screen_->endReason() + ")"
                                 : screen_->endReason();
            return Next::Ended;
        case PipeWireScreen::Next::Nothing:
            break;
    }
    // Without a first frame the planes hold nothing to repeat.
    if (!lastSentAt_ || now() < *lastSentAt_ + kRepeatSeconds) return Next::Nothing;
    lastSentAt_ = now();
    ++repeated_;
    return Next::Repeat;
}

std::uint64_t PipeWireSource::framesReceived() const {
    return screen_->framesConverted();
}

double PipeWireSource::cpuSecondsPerFrame() const {
    const std::uint64_t frames = screen_->framesConverted();
    return frames ? screen_->cpuSeconds() / static_cast<double>(frames) : 0;
}

}  // namespace ky::demo
