#pragma once
// ky::webrtc::ViewerServer: the shared screen for browsers. It serves a viewer page on
// http://127.0.0.1:PORT/ and takes each browser's WebRTC offer the WHEP way: POST /whep with the offer
// answers 201 with the answer (the host's candidates in it, no STUN or TURN) and the viewer's resource in
// Location; GET on the resource tells the broadcast's state ("waiting", "live", "finished") and keeps the
// viewer, DELETE ends it, and a viewer not heard from for 2.5 s is ended too. One encode of the screen (VP8
// or H.264) and the sound (Opus) goes to every viewer. The frames come from the app's own host, whose
// delegate hands them over: the app sets the host up itself. Every operation from any thread.

#include <cstdint>
#include <memory>
#include <string>

#include <RURedOvarazEda/Host/KYScreenShareAudioFrame.h>
#include <RURedOvarazEda/Host/KYScreenShareVideoFrame.h>

#include "KYWebRtcCodec.h"

namespace ky::webrtc {

class ViewerServer {
public:
    struct Options {
        std::string appGroup;  // the host's, as the app set it up
        bool debug = false;
        int port = 0;  // 0: one the system chooses
        VideoCodec codec = VideoCodec::Vp8;
    };
    struct Statistics {
        std::uint64_t viewersJoined = 0;  // offers answered
        std::uint64_t viewersLeft = 0;    // their streams ended and taken down
        std::uint64_t viewersWatching = 0;
    };

    /// Listens and starts the encode; null with `error` set when it cannot (the port taken, GStreamer's
    /// WebRTC elements missing).
    static std::unique_ptr<ViewerServer> open(const Options& options, std::string& error);
    ~ViewerServer();
    ViewerServer(const ViewerServer&) = delete;
    ViewerServer& operator=(const ViewerServer&) = delete;

    /// Raw frames the encode may hold at once: the source's queue, the frame it is pushing, the leaky
    /// queue's two and the encoder's. What the host's options say its consumers hold.
    static const int kFramesHeld;

    /// "http://127.0.0.1:PORT/".
    const std::string& url() const;

    /// What the host's delegate hears, handed over as it comes.
    void videoFrame(const std::shared_ptr<KYScreenShareVideoFrame>& frame);
    void audioFrame(const std::shared_ptr<KYScreenShareAudioFrame>& frame);
    /// The broadcast finished: the viewers' pages are told at their next look, and no viewer joins.
    void broadcastFinished();
    void broadcastLost();
    /// True once every viewer watching has been told of the finish (at once when none watches).
    bool finishTold() const;

    Statistics statistics() const;

private:
    struct State;
    explicit ViewerServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace ky::webrtc
