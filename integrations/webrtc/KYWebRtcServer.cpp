/*
 * Answers the page, WHEP offers and status requests through libsoup on the loop's thread, while
 * frames go from the caller's thread straight to the host hub. An offer's POST is paused until its
 * Viewer reports an answer or an end; after that the page's GETs renew a lease that a timer
 * checks. The viewer map, server and encode belong to the loop's thread, so open() and the
 * destructor enter it through runSync(); other threads share just the atomics, the locked
 * statistics and the finished URL.
 */
#include "KYWebRtcServer.h"

#include <libsoup/soup.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include "KYGstElements.h"
#include "KYGstHostHub.h"
#include "KYGstVideoSrc.h"
#include "KYWebRtcEncode.h"
#include "KYWebRtcLoop.h"
#include "KYWebRtcViewer.h"
#include "KYWebRtcViewerPage.h"

namespace ky::webrtc {

const int ViewerServer::kFramesHeld = static_cast<int>(gst::kQueuedVideoFrames) + 4;

namespace {

constexpr const char* kOffers = "/whep";
// A page looks twice a second (a browser may slow a hidden page's timers to once a second); one silent
// for this long has gone (closed without a word, or crashed).
constexpr gint64 kQuietLimitUs = 2'500'000;
// Sets how late a lapse is noticed: a silent viewer ends roughly 2.5 to 2.75 s after it was last
// heard.
constexpr unsigned kLeaseCheckMs = 250;
// Each viewer is a webrtcbin and its threads: an offer past this many (answered or not) is refused, so
// whoever can reach the port cannot make the host spend without bound.
constexpr std::size_t kMostViewers = 16;

gint64 nowUs() {
    return g_get_monotonic_time();
}

// The body is copied into the message, so callers may pass strings that die on return.
void respond(SoupServerMessage* message, guint status, const char* type, const std::string& body) {
    soup_server_message_set_status(message, status, nullptr);
    soup_server_message_set_response(message, type, SOUP_MEMORY_COPY, body.data(), body.size());
}

}  // namespace

struct ViewerServer::State {
    // An entry has two phases. While `offer` is set the POST is unanswered and the quiet limit
    // does not apply; once it is null, `heardUs` must be kept fresh by the page's GETs.
    struct Watching {
        std::shared_ptr<Viewer> viewer;
        std::string id;
        gint64 heardUs = 0;
        bool toldFinish = false;
        SoupServerMessage* offer = nullptr;  // paused until the answer, referenced
    };

    Options options;
    std::string url;
    std::unique_ptr<SharedEncode> encode;     // the loop's
    SoupServer* server = nullptr;             // the loop's
    std::map<std::string, Watching> viewers;  // the loop's, by resource id
    int viewersMade = 0;                      // the loop's

    // Atomic because they cross threads: `live` is set on the thread that delivers frames, the
    // other two on the loop's, and `finishTold` is read from any.
    std::atomic<bool> live{false}, finished{false}, finishTold{false};
    mutable std::mutex statsMutex;
    Statistics stats;  // statsMutex
    // Last, so that it is the first to go: its thread, which touches everything above, ends before any
    // of it does.
    MainLoop loop;

    // MARK: on the loop's thread

    bool start(std::string& error) {
        // A failure at any step returns with what was made so far still in place; open() then
        // calls stop() to take it down.
        encode = SharedEncode::start(options.appGroup, options.debug, options.codec, error);
        if (!encode) return false;
        server = soup_server_new("server-header", "ky-host", nullptr);
        // With a null path the handler gets requests for every path, so handle() does the routing,
        // 404 included.
        soup_server_add_handler(
            server, nullptr,
            [](SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer self) {
                static_cast<State*>(self)->handle(message, path);
            },
            this, nullptr);
        GError* listenError = nullptr;
        if (!soup_server_listen_local(server, static_cast<guint>(options.port), SOUP_SERVER_LISTEN_IPV4_ONLY,
                                      &listenError)) {
            error = std::string("cannot listen on 127.0.0.1:") + std::to_string(options.port) + ": " +
                    listenError->message;
            g_error_free(listenError);
            return false;
        }
        // With port 0 the system picks the port, so the real one is read back from the listening
        // server to build the URL.
        GSList* uris = soup_server_get_uris(server);
        const int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : options.port;
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        url = "http://127.0.0.1:" + std::to_string(port) + "/";
        // Capturing `this` holds because the loop's thread is joined before the rest of State
        // goes.
        loop.every(kLeaseCheckMs, [this] { endQuietViewers(); });
        return true;
    }

    // Also serves a half-made start, where server or encode may be null. The viewers go before the
    // encode they were joined to.
    void stop() {
        for (auto& [id, w] : viewers)
            if (w.offer) g_object_unref(w.offer);
        viewers.clear();
        if (server) {
            soup_server_disconnect(server);
            g_object_unref(server);
        }
        encode.reset();
    }

    void handle(SoupServerMessage* message, const std::string& path) {
        const std::string method = soup_server_message_get_method(message);
        if (path == "/") {
            if (method != "GET")
                return respond(message, SOUP_STATUS_METHOD_NOT_ALLOWED, "text/plain", "GET only\n");
            return respond(message, SOUP_STATUS_OK, "text/html; charset=utf-8", viewerPage());
        }
        if (path == kOffers) {
            if (method != "POST")
                return respond(message, SOUP_STATUS_METHOD_NOT_ALLOWED, "text/plain", "POST an SDP offer\n");
            return offered(message);
        }
        // "/whep/abc" looks up the viewer "abc", while "/whepabc" lacks the slash and gets the
        // 404.
        const std::string prefix = std::string(kOffers) + "/";
        const auto found = path.compare(0, prefix.size(), prefix) == 0
                               ? viewers.find(path.substr(prefix.size()))
                               : viewers.end();
        if (found == viewers.end())
            return respond(message, SOUP_STATUS_NOT_FOUND, "text/plain", "No such viewer\n");
        Watching& w = found->second;
        if (method == "DELETE") {
            // Replies before ending, since end() erases the entry that `found` points to.
            respond(message, SOUP_STATUS_OK, "text/plain", "");
            return end(found->first, "the page ended it");
        }
        if (method != "GET")
            return respond(message, SOUP_STATUS_METHOD_NOT_ALLOWED, "text/plain", "GET or DELETE\n");
        w.heardUs = nowUs();
        // `live` is not cleared when the broadcast ends, so `finished` has to be tested first.
        const char* broadcast = finished ? "finished" : live ? "live" : "waiting";
        if (finished) {
            w.toldFinish = true;
            noteFinishTold();
        }
        // A cached reply would hide a change of state and keep the page's looks from reaching the
        // server, letting its lease run out.
        soup_message_headers_replace(soup_server_message_get_response_headers(message), "Cache-Control",
                                     "no-store");
        respond(message, SOUP_STATUS_OK, "application/json",
                std::string("{\"broadcast\":\"") + broadcast + "\"}");
    }

    void offered(SoupServerMessage* message) {
        if (finished) return respond(message, SOUP_STATUS_GONE, "text/plain", "The broadcast has finished\n");
        if (viewers.size() >= kMostViewers)
            return respond(message, SOUP_STATUS_SERVICE_UNAVAILABLE, "text/plain",
                           "As many viewers as this host serves watch already\n");
        GBytes* body = soup_message_body_flatten(soup_server_message_get_request_body(message));
        gsize size = 0;
        const auto* bytes = static_cast<const char*>(g_bytes_get_data(body, &size));
        // An empty body can give a null pointer, which std::string must not be built from; the
        // explicit size means no terminator is needed.
        const std::string offer(bytes ? bytes : "", size);
        g_bytes_unref(body);
        const int number = ++viewersMade;
        std::string error;
        gchar* uuid = g_uuid_string_random();
        const std::string id = uuid;
        g_free(uuid);
        // The answer event finds its entry with viewers.at(id), which throws if there is none. The
        // entry is made at the end of this function, so the answer must not be delivered from
        // inside join().
        auto viewer = Viewer::join(number, offer, *encode, loop, events(id), error);
        if (!viewer) return respond(message, SOUP_STATUS_BAD_REQUEST, "text/plain", error + "\n");
        // Opens the gate once a viewer exists; for the first one this also forces a key frame.
        encode->setWatched(true);
        // A paused message is not sent until it is unpaused. The reference taken below keeps it
        // alive until the answer or end() replies.
        soup_server_message_pause(message);
        viewers[id] = {std::move(viewer), id, nowUs(), false,
                       static_cast<SoupServerMessage*>(g_object_ref(message))};
    }

    // These callbacks use the map and the paused message without a lock, so they have to run on
    // the loop's thread. They carry the id, not a reference to the entry, since the entry may be
    // gone by then.
    Viewer::Events events(const std::string& id) {
        return {
            [this, id](Viewer& v, std::string answer) {
                Watching& w = viewers.at(id);
                SoupMessageHeaders* headers = soup_server_message_get_response_headers(w.offer);
                soup_message_headers_replace(headers, "Location", (std::string(kOffers) + "/" + id).c_str());
                respond(w.offer, SOUP_STATUS_CREATED, "application/sdp", answer);
                soup_server_message_unpause(w.offer);
                g_object_unref(w.offer);
                w.offer = nullptr;
                // The lease starts afresh with the answer, so time spent preparing it does not
                // count as silence.
                w.heardUs = nowUs();
                // Joining is counted here and not at the POST, which is why end() counts no
                // leaving for an unanswered offer.
                const std::uint64_t watching = count([](Statistics& s) { ++s.viewersJoined; });
                std::fprintf(stderr, "ky-host: viewer %d joined (%s); %llu watching\n", v.number(),
                             v.describe().c_str(), static_cast<unsigned long long>(watching));
            },
            [this, id](Viewer&, std::string why) { end(id, why); },
            [](Viewer& v) { std::fprintf(stderr, "ky-host: viewer %d connected\n", v.number()); },
        };
    }

    // Counts `change` and returns how many watch now (joined, not yet left).
    template <typename Change>
    std::uint64_t count(Change change) {
        // The change and the total are made under one lock, so a copy taken by statistics() always
        // adds up: 3 joined and 1 left give 2 watching.
        std::lock_guard lock(statsMutex);
        change(stats);
        stats.viewersWatching = stats.viewersJoined - stats.viewersLeft;
        return stats.viewersWatching;
    }

    // Harmless to repeat: a DELETE followed by the viewer's own end event finds no entry the
    // second time and returns.
    void end(const std::string& id, const std::string& why) {
        const auto found = viewers.find(id);
        if (found == viewers.end()) return;
        // Moved out first, so the viewer and its paused offer outlast the erase. `id` may refer to
        // the very key being erased, as it does for a DELETE, and must not be used after that.
        Watching w = std::move(found->second);
        viewers.erase(found);
        encode->setWatched(!viewers.empty());
        // Comes after the erase, because the viewer leaving may have been the last one not yet
        // told of the finish.
        noteFinishTold();
        if (w.offer) {
            // The POST is still waiting, so the reason goes back as its reply, and unpausing sends
            // it.
            respond(w.offer, SOUP_STATUS_INTERNAL_SERVER_ERROR, "text/plain", why + "\n");
            soup_server_message_unpause(w.offer);
            g_object_unref(w.offer);
            std::fprintf(stderr, "ky-host: viewer %d not answered: %s\n", w.viewer->number(), why.c_str());
            w.viewer->leave([] {});
            return;
        }
        // The callback owns copies of the number and the reason, so it needs neither `w` nor the
        // arguments of this call. The viewer counts as left when leave() calls back, not when it
        // is erased from the map.
        w.viewer->leave([this, number = w.viewer->number(), why] {
            const std::uint64_t watching = count([](Statistics& s) { ++s.viewersLeft; });
            std::fprintf(stderr, "ky-host: viewer %d left (%s), its stream taken down; %llu watching\n",
                         number, why.c_str(), static_cast<unsigned long long>(watching));
        });
    }

    void endQuietViewers() {
        const gint64 now = nowUs();
        // Ids are gathered first because end() erases from the map being walked. The limit itself
        // is still in time: a silence of exactly 2,500,000 us passes, one microsecond more does
        // not.
        std::vector<std::string> quiet;
        for (const auto& [id, w] : viewers)
            if (!w.offer && now - w.heardUs > kQuietLimitUs) quiet.push_back(id);
        for (const auto& id : quiet) end(id, "its page went quiet");
    }

    void noteFinishTold() {
        if (!finished) return;
        bool all = true;
        // With no viewers `all` stays true, so the finish counts as told at once. An unanswered
        // offer does not hold it back, since its page has not yet been given a resource to ask.
        for (const auto& [id, w] : viewers) all = all && (w.toldFinish || w.offer);
        finishTold = all;
    }
};

std::unique_ptr<ViewerServer> ViewerServer::open(const Options& options, std::string& error) {
    gst_init(nullptr, nullptr);
    // Named here because infoOf().encoder is a pipeline fragment, not a factory name that can be
    // looked up.
    const char* encoder = options.codec == VideoCodec::H264 ? "x264enc" : "vp8enc";
    for (const char* factory :
         {"webrtcbin", "nicesrc", encoder, infoOf(options.codec).payloader, "opusenc", "rtpopuspay"}) {
        // Checked before anything is started, so that a missing plugin is reported by name. A
        // factory that is found comes with a reference, dropped at once.
        if (GstElementFactory* f = gst_element_factory_find(factory)) {
            gst_object_unref(f);
        } else {
            error = std::string("GStreamer has no ") + factory +
                    " (Debian: gstreamer1.0-plugins-bad, gstreamer1.0-nice, gstreamer1.0-plugins-good, "
                    "gstreamer1.0-plugins-ugly, gstreamer1.0-plugins-base)";
            return nullptr;
        }
    }
    // Has to precede start(), whose launch string names kyhostsrc and kyhostaudiosrc.
    gst::registerElements(nullptr);
    gst::HostHub::shared().followAppHost({options.appGroup, options.debug});
    auto state = std::make_unique<State>();
    state->options = options;
    bool started = false;
    // Runs on the loop's thread so that the pipeline's bus watch and the HTTP server attach to its
    // context. The captures by reference hold because runSync() waits.
    state->loop.runSync([&] {
        started = state->start(error);
        if (!started) state->stop();
    });
    if (!started) return nullptr;
    return std::unique_ptr<ViewerServer>(new ViewerServer(std::move(state)));
}

ViewerServer::ViewerServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

ViewerServer::~ViewerServer() {
    // Viewers, server and encode are taken down on the thread that owns them; State is then
    // destroyed here, where joining the loop cannot wait on itself.
    state_->loop.runSync([this] { state_->stop(); });
}

const std::string& ViewerServer::url() const {
    // Written once during start(), before open() returns, so it can be read from any thread
    // without a lock.
    return state_->url;
}

void ViewerServer::videoFrame(const std::shared_ptr<KYScreenShareVideoFrame>& frame) {
    // Set by the first frame and every later one; from then on the pages hear "live" in place of
    // "waiting".
    state_->live = true;
    gst::HostHub::shared().videoFrame(frame);
}

void ViewerServer::audioFrame(const std::shared_ptr<KYScreenShareAudioFrame>& frame) {
    gst::HostHub::shared().audioFrame(frame);
}

void ViewerServer::broadcastFinished() {
    gst::HostHub::shared().broadcastFinished();
    // The flag is set on the loop's thread, so it cannot change halfway through a request. The raw
    // pointer holds because the loop stops before State goes.
    state_->loop.post([s = state_.get()] {
        s->finished = true;
        s->noteFinishTold();
    });
}

void ViewerServer::broadcastLost() {
    gst::HostHub::shared().broadcastLost();
}

bool ViewerServer::finishTold() const {
    return state_->finishTold;
}

ViewerServer::Statistics ViewerServer::statistics() const {
    // Returns a copy made under the lock, so the three numbers belong to the same moment.
    std::lock_guard lock(state_->statsMutex);
    return state_->stats;
}

}  // namespace ky::webrtc
