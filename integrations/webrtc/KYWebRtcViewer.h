#pragma once
// ky::webrtc::Viewer: one browser watching. Its branch takes the shared encode's video and Opus from the
// tees, payloads them with the types the browser's offer gave them and sends them through a webrtcbin of its
// own, which answers the offer with every host candidate it gathered. Leaving unlinks the branch from the
// tees while they are idle and then ends its elements, so a viewer gone costs the encode nothing. Made,
// told and ended on the loop's thread; what webrtcbin tells on its threads is posted there.

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KYWebRtcEncode.h"
#include "KYWebRtcLoop.h"
#include "KYWebRtcSdp.h"

namespace ky::webrtc {

class Viewer : public std::enable_shared_from_this<Viewer> {
public:
    /// What the viewer tells its server, on the loop's thread.
    struct Events {
        /// The answer, with the host's candidates, to send back for the offer.
        std::function<void(Viewer&, std::string answer)> answered;
        /// The offer could not be answered, or the connection failed or closed.
        std::function<void(Viewer&, std::string why)> failed;
        std::function<void(Viewer&)> connected;
    };

    /// Joins `encode` for the browser's `offer`; null with `error` set when the offer asks for nothing
    /// this host sends (no video of the encode's codec).
    static std::shared_ptr<Viewer> join(int number, const std::string& offer, SharedEncode& encode,
                                        MainLoop& loop, Events events, std::string& error);
    ~Viewer();
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    int number() const { return number_; }
    /// What the browser gets, for the log: "VP8 pt 96, Opus pt 111".
    std::string describe() const;
    /// Takes the branch off the tees and ends its elements; `done` runs on the loop's thread afterwards.
    void leave(std::function<void()> done);

private:
    // A tee's request pad and the branch's elements behind it.
    struct Branch {
        GstElement* tee = nullptr;
        GstPad* teePad = nullptr;
        GstElement* queue = nullptr;
        GstElement* payloader = nullptr;
        Sender sender;  // its media and the SSRC its payloader sends with
    };

    struct Leaving;

    Viewer(int number, SharedEncode& encode, MainLoop& loop, Events events);
    void endElements(Leaving* leaving);
    // The viewer's webrtcbin, in the encode's pipeline, telling the viewer what it gathers and how its
    // connection goes; false when GStreamer has none.
    bool startWebRtc();
    // The video branch, and the audio one when the offer takes Opus, playing and fed from the tees.
    bool addBranches();
    // Links a queue and `payloader` to a new webrtcbin sink whose transceiver sends `codecCaps`.
    bool addBranch(GstElement* tee, const char* payloader, int payloadType, const std::string& codecCaps);
    // Links each branch to its tee.
    bool feed();
    void negotiate(GstSDPMessage* offer);
    // A promise whose reply `then` takes on the loop's thread, while the viewer is there.
    GstPromise* promise(std::function<void(Viewer&, const GstStructure* reply)> then);
    void answerCreated(const GstStructure* reply);
    void candidateGathered(Candidate candidate);
    void gatheringChanged(int state);
    void connectionChanged(int state);
    void answerIfGathered(bool timedOut);
    // Connects `handler` to `signal` of webrtcbin, reaching this viewer through a weak reference.
    void listen(const char* signal, GCallback handler);
    template <typename Work>
    void onLoop(Work work);

    const int number_;
    SharedEncode& encode_;
    MainLoop& loop_;
    const Events events_;
    GstElement* webrtc_ = nullptr;
    std::vector<Branch> branches_;
    std::optional<int> videoType_, audioType_;
    GstSDPMessage* answer_ = nullptr;  // once created
    std::vector<Candidate> candidates_;
    bool gathered_ = false;
    bool answered_ = false;
    bool ended_ = false;  // failed or leaving: nothing more is told
};

}  // namespace ky::webrtc
