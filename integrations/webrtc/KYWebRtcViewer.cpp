/*
 * Streams a shared encode to one browser: reads payload types from the offer, puts a webrtcbin
 * with a queue and payloader per medium into the encode's bin, and answers through callbacks. join
 * runs startWebRtc, addBranches and negotiate in that order; after that, signals, promise replies
 * and the timeout go through the loop and meet in answerIfGathered. The state they share, such as
 * ended_, answer_ and candidates_, has no lock and relies on being touched on the loop's thread.
 * leave goes the other way, with idle probes on the tees and then endElements.
 */
#include "KYWebRtcViewer.h"

#include <atomic>

namespace ky::webrtc {

namespace {

// How long the answer waits for the host's candidates; past it the browser gets those gathered so far.
constexpr unsigned kGatheringWaitMs = 3000;
// Buffers a branch holds for its webrtcbin before it drops the oldest: the tee never waits for a viewer.
constexpr guint kBranchBuffers = 30;

// What a webrtcbin handler holds: the viewer, which may be gone by the time the handler runs.
using ViewerRef = std::weak_ptr<Viewer>;

// GLib calls this when a handler's closure is finalized, which frees the weak reference that
// listen allocated for it.
void releaseRef(gpointer ref, GClosure*) {
    delete static_cast<ViewerRef*>(ref);
}

// With a null name GStreamer picks a unique one. Names must differ within a bin, and viewers put
// the same kinds of element into the encode's bin. Null comes back when the factory is not
// installed.
GstElement* make(const char* factory) {
    return gst_element_factory_make(factory, nullptr);
}

}  // namespace

// The parsed SDP belongs to this function until negotiate takes it, so the failing paths free it
// first. A failure before startWebRtc has added its element needs no leave, as nothing is in the
// encode's bin yet.
std::shared_ptr<Viewer> Viewer::join(int number, const std::string& offer, SharedEncode& encode,
                                     MainLoop& loop, Events events, std::string& error) {
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(offer.c_str(), &sdp);
    if (!sdp || gst_sdp_message_medias_len(sdp) == 0) {
        if (sdp) gst_sdp_message_free(sdp);
        error = "the offer is no SDP with media";
        return nullptr;
    }
    // The shared pointer must own the viewer before startWebRtc, because listen calls
    // weak_from_this. The constructor is private, which rules out make_shared.
    std::shared_ptr<Viewer> viewer(new Viewer(number, encode, loop, std::move(events)));
    const VideoCodecInfo& video = infoOf(encode.codec());
    viewer->videoType_ = payloadTypeOf(*sdp, "video", video.name, video.fmtpNeeds);
    viewer->audioType_ = payloadTypeOf(*sdp, "audio", "opus");
    // Video is required, Opus is not: without it the viewer gets the video branch alone.
    if (!viewer->videoType_) {
        gst_sdp_message_free(sdp);
        error = std::string("the offer receives no ") + video.name + " video, which is what this host sends";
        return nullptr;
    }
    if (!viewer->startWebRtc()) {
        gst_sdp_message_free(sdp);
        error = "GStreamer has no webrtcbin (gstreamer1.0-plugins-bad, gstreamer1.0-nice)";
        return nullptr;
    }
    if (!viewer->addBranches()) {
        gst_sdp_message_free(sdp);
        error = "cannot link the viewer's stream";
        // leave keeps the viewer alive through its own shared pointer until the elements are down,
        // so null can be returned at once.
        viewer->leave([] {});
        return nullptr;
    }
    viewer->negotiate(sdp);
    return viewer;
}

bool Viewer::startWebRtc() {
    webrtc_ = make("webrtcbin");
    if (!webrtc_) return false;
    // Audio and video share one transport, so one set of candidates serves both.
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(encode_.bin(), webrtc_);
    // The text lives no longer than the signal, so it is copied into a string before the work is
    // posted.
    listen("on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* text, gpointer ref) {
               if (auto v = static_cast<ViewerRef*>(ref)->lock())
                   v->onLoop([mline, text = std::string(text)](Viewer& self) {
                       self.candidateGathered({mline, text});
                   });
           }));
    // The state is read on the notifying thread and posted by value, so the loop handles what was
    // read then and not whatever holds later.
    listen("notify::ice-gathering-state", G_CALLBACK(+[](GstElement* webrtc, GParamSpec*, gpointer ref) {
               GstWebRTCICEGatheringState state{};
               g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
               if (auto v = static_cast<ViewerRef*>(ref)->lock())
                   v->onLoop([state](Viewer& self) { self.gatheringChanged(state); });
           }));
    listen("notify::connection-state", G_CALLBACK(+[](GstElement* webrtc, GParamSpec*, gpointer ref) {
               GstWebRTCPeerConnectionState state{};
               g_object_get(webrtc, "connection-state", &state, nullptr);
               if (auto v = static_cast<ViewerRef*>(ref)->lock())
                   v->onLoop([state](Viewer& self) { self.connectionChanged(state); });
           }));
    return true;
}

bool Viewer::addBranches() {
    const VideoCodecInfo& codec = infoOf(encode_.codec());
    const std::string video = std::string("application/x-rtp,media=video,encoding-name=") + codec.name +
                              ",clock-rate=90000,payload=" + std::to_string(*videoType_) + codec.capsExtra;
    bool linked = addBranch(encode_.videoTee(), codec.payloader, *videoType_, video);
    // The values are text that GStreamer converts to each property's type. This has to come before
    // the audio branch is added, while back() is still the video one.
    if (linked)
        for (const auto& [property, value] : codec.payloaderProperties)
            gst_util_set_object_arg(G_OBJECT(branches_.back().payloader), property, value);
    if (linked && audioType_) {
        const std::string audio =
            "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,encoding-params=(string)2,"
            "payload=" +
            std::to_string(*audioType_);
        linked = addBranch(encode_.audioTee(), "rtpopuspay", *audioType_, audio);
    }
    // Returning before feed leaves each teePad null, which leave takes as nothing to unlink.
    if (!linked) return false;
    // Playing before the tees feed it: a buffer pushed into an element not yet playing would come back
    // as FLUSHING and stop the encode for every viewer.
    gst_element_sync_state_with_parent(webrtc_);
    // Started from the far end back, payloader before queue, so an element is started before the
    // one that pushes into it.
    for (const Branch& b : branches_) {
        gst_element_sync_state_with_parent(b.payloader);
        gst_element_sync_state_with_parent(b.queue);
    }
    return feed();
}

Viewer::Viewer(int number, SharedEncode& encode, MainLoop& loop, Events events)
    : number_(number), encode_(encode), loop_(loop), events_(std::move(events)) {}

// The elements are not ended here but in leave, which has to run before the owner lets go.
Viewer::~Viewer() {
    if (answer_) gst_sdp_message_free(answer_);
}

std::string Viewer::describe() const {
    std::string text = std::string(infoOf(encode_.codec()).name) + " pt " + std::to_string(*videoType_);
    if (audioType_) text += ", Opus pt " + std::to_string(*audioType_);
    return text;
}

template <typename Work>
void Viewer::onLoop(Work work) {
    // Checked when the work runs, not when it is posted: work still queued when the viewer fails,
    // leaves or goes is dropped.
    loop_.post([ref = weak_from_this(), work = std::move(work)] {
        if (auto self = ref.lock(); self && !self->ended_) work(*self);
    });
}

void Viewer::listen(const char* signal, GCallback handler) {
    g_signal_connect_data(webrtc_, signal, handler, new ViewerRef(weak_from_this()), releaseRef,
                          static_cast<GConnectFlags>(0));
}

// Gives the branch its elements and its webrtcbin pad but no tee pad yet; feed asks for that once
// the elements play.
bool Viewer::addBranch(GstElement* tee, const char* payloader, int payloadType,
                       const std::string& codecCaps) {
    // The SSRC is drawn here and kept in the sender, so that the payloader and the answer built
    // later name the same one.
    Branch b{tee,
             nullptr,
             make("queue"),
             make(payloader),
             {tee == encode_.videoTee() ? "video" : "audio", g_random_int()}};
    if (!b.queue || !b.payloader) return false;
    g_object_set(b.payloader, "ssrc", b.sender.ssrc, nullptr);
    // The byte and time limits are off, which leaves the buffer count as the queue's one bound.
    g_object_set(b.queue, "max-size-buffers", kBranchBuffers, "max-size-bytes", 0u, "max-size-time",
                 guint64{0}, "leaky", 2 /* downstream: the oldest goes */, nullptr);
    g_object_set(b.payloader, "pt", static_cast<guint>(payloadType), nullptr);
    gst_bin_add_many(encode_.bin(), b.queue, b.payloader, nullptr);
    // Requesting the sink pad makes webrtcbin create the transceiver that is then set up, before
    // negotiate applies the offer.
    GstPad* sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    if (sink) g_object_get(sink, "transceiver", &transceiver, nullptr);
    if (transceiver) {
        GstCaps* caps = gst_caps_from_string(codecCaps.c_str());
        // A viewer's lost packet is sent again when it asks (NACK): a lost piece of a key frame would
        // otherwise stop its picture until the next.
        g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                     "codec-preferences", caps, "do-nack", TRUE, nullptr);
        gst_caps_unref(caps);
        gst_object_unref(transceiver);
    }
    GstPad* paySrc = gst_element_get_static_pad(b.payloader, "src");
    const bool linked =
        sink && gst_element_link(b.queue, b.payloader) && gst_pad_link(paySrc, sink) == GST_PAD_LINK_OK;
    gst_object_unref(paySrc);
    if (sink) gst_object_unref(sink);
    // Kept even when linking failed: the elements are in the bin by now, and endElements finds
    // them through this list.
    branches_.push_back(b);
    return linked;
}

// After one link fails the remaining branches still get a tee pad but are not linked; the pads
// stay in their branches for endElements to release.
bool Viewer::feed() {
    bool fed = true;
    for (Branch& b : branches_) {
        b.teePad = gst_element_request_pad_simple(b.tee, "src_%u");
        GstPad* queueSink = gst_element_get_static_pad(b.queue, "sink");
        fed = fed && b.teePad && gst_pad_link(b.teePad, queueSink) == GST_PAD_LINK_OK;
        gst_object_unref(queueSink);
    }
    return fed;
}

GstPromise* Viewer::promise(std::function<void(Viewer&, const GstStructure* reply)> then) {
    struct Box {
        ViewerRef viewer;
        std::function<void(Viewer&, const GstStructure*)> then;
    };
    return gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer box) {
            // The reply belongs to the promise, but `then` reads it later on the loop, hence the
            // copy. A shared pointer lets the posted work be copied; a missing reply reaches
            // `then` as null.
            const GstStructure* reply = gst_promise_get_reply(p);
            std::shared_ptr<GstStructure> copy(reply ? gst_structure_copy(reply) : nullptr,
                                               [](GstStructure* r) {
                                                   if (r) gst_structure_free(r);
                                               });
            auto* b = static_cast<Box*>(box);
            if (auto viewer = b->viewer.lock())
                viewer->onLoop([then = b->then, copy](Viewer& self) { then(self, copy.get()); });
        },
        new Box{weak_from_this(), std::move(then)}, [](gpointer box) { delete static_cast<Box*>(box); });
}

// Takes over `offer`, which the description frees. The answer is asked for when the remote
// description's promise replies, since webrtcbin answers the offer it has been given.
void Viewer::negotiate(GstSDPMessage* offer) {
    GstWebRTCSessionDescription* description =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, offer);
    g_signal_emit_by_name(
        webrtc_, "set-remote-description", description, promise([](Viewer& self, const GstStructure*) {
            g_signal_emit_by_name(
                self.webrtc_, "create-answer", nullptr,
                self.promise([](Viewer& s, const GstStructure* reply) { s.answerCreated(reply); }));
        }));
    gst_webrtc_session_description_free(description);
    // The wait counts from here, so it covers making the answer as well as gathering.
    loop_.after(kGatheringWaitMs, [ref = weak_from_this()] {
        if (auto self = ref.lock(); self && !self->ended_) self->answerIfGathered(true);
    });
}

void Viewer::answerCreated(const GstStructure* reply) {
    GstWebRTCSessionDescription* answer = nullptr;
    if (reply) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    if (!answer) {
        ended_ = true;
        events_.failed(*this, "webrtcbin made no answer to the offer");
        return;
    }
    // Kept before the local description is set: that step starts the gathering, whose end needs
    // answer_.
    gst_sdp_message_copy(answer->sdp, &answer_);
    g_signal_emit_by_name(webrtc_, "set-local-description", answer, nullptr);
    gst_webrtc_session_description_free(answer);
}

void Viewer::candidateGathered(Candidate candidate) {
    candidates_.push_back(std::move(candidate));
}

void Viewer::gatheringChanged(int state) {
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    gathered_ = true;
    answerIfGathered(false);
}

// Gathered with an answer: sent. Timed out with an answer: sent with the candidates so far. Timed
// out without one: failed. answered_ stops the timer from sending again after gathering completed
// at, say, 800 ms.
void Viewer::answerIfGathered(bool timedOut) {
    if (answered_ || (!gathered_ && !timedOut)) return;
    if (!answer_) {
        if (!timedOut) return;
        ended_ = true;
        events_.failed(*this, "no answer to the offer in time");
        return;
    }
    answered_ = true;
    std::vector<Sender> senders;
    for (const Branch& b : branches_) senders.push_back(b.sender);
    events_.answered(*this, answerWithCandidates(*answer_, candidates_, senders));
}

// A new decoder can start only at a key frame, so one is requested on connecting. Other states,
// such as disconnected, are ignored because the connection may recover.
void Viewer::connectionChanged(int state) {
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
        encode_.requestKeyFrame();
        events_.connected(*this);
    } else if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
               state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
        ended_ = true;
        events_.failed(*this, state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ? "the connection failed"
                                                                               : "the connection closed");
    }
}

// Unlinked from a tee only while it pushes nothing, so no buffer is under way into the branch; once every
// branch is off, its elements end on the loop's thread.
struct Viewer::Leaving {
    // Holds the viewer through the teardown, whoever else lets go of it.
    std::shared_ptr<Viewer> viewer;
    std::function<void()> done;
    // Atomic because a probe may run on a tee's streaming thread while leave is still counting.
    std::atomic<int> pending;

    void branchOff() {
        if (--pending == 0) viewer->loop_.post([this] { viewer->endElements(this); });
    }
};

// With two branches the count starts at 3: one for each branch and one for leave itself, so probes
// that fire at once cannot bring it to zero before the loop has passed the last branch.
void Viewer::leave(std::function<void()> done) {
    ended_ = true;
    auto* leaving = new Leaving{shared_from_this(), std::move(done), static_cast<int>(branches_.size()) + 1};
    for (const Branch& b : branches_) {
        if (!b.teePad) {
            leaving->branchOff();
            continue;
        }
        // On an idle pad the probe runs at once in this thread, otherwise later on the streaming
        // thread, between two buffers.
        gst_pad_add_probe(
            b.teePad, GST_PAD_PROBE_TYPE_IDLE,
            [](GstPad* teePad, GstPadProbeInfo*, gpointer l) {
                if (GstPad* peer = gst_pad_get_peer(teePad)) {
                    gst_pad_unlink(teePad, peer);
                    gst_object_unref(peer);
                }
                static_cast<Leaving*>(l)->branchOff();
                return GST_PAD_PROBE_REMOVE;
            },
            leaving, nullptr);
    }
    leaving->branchOff();  // for a viewer without branches too
}

void Viewer::endElements(Leaving* leaving) {
    for (const Branch& b : branches_) {
        if (b.teePad) {
            gst_element_release_request_pad(b.tee, b.teePad);
            gst_object_unref(b.teePad);
        }
    }
    // GStreamer requires an element to be in the NULL state before its last reference goes, and
    // the bin's may be the last.
    gst_element_set_state(webrtc_, GST_STATE_NULL);
    for (const Branch& b : branches_) {
        gst_element_set_state(b.payloader, GST_STATE_NULL);
        gst_element_set_state(b.queue, GST_STATE_NULL);
        gst_bin_remove_many(encode_.bin(), b.queue, b.payloader, nullptr);
    }
    gst_bin_remove(encode_.bin(), webrtc_);
    branches_.clear();
    // Moved out because it lives in `leaving`, which is deleted before it is called.
    const std::function<void()> done = std::move(leaving->done);
    delete leaving;  // and with it, perhaps, this viewer: nothing of it is touched after
    done();
}

}  // namespace ky::webrtc
