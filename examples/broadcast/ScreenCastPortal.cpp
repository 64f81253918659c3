/*
 * Talks to the desktop's ScreenCast portal over the user's session bus until it holds a PipeWire
 * descriptor and a node id. start() makes three requests in a fixed order, CreateSession,
 * SelectSources and Start, each through call(), which sends the method and then runs the bus until
 * the matching Response signal has been parsed. The session handle from the first request is an
 * argument of the later ones. OpenPipeWireRemote differs: its result comes in the method reply
 * itself. Afterwards the bus stays open so that closedReason() can pick up the Closed signal.
 */
#include "ScreenCastPortal.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace ky::demo {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
// A call the portal answers at once; Start's answer can wait for the user's choice.
constexpr std::uint64_t kCallMicroseconds = 30'000'000;
// Counted afresh for each request, from the moment its method call returned.
constexpr auto kResponseWait = std::chrono::minutes(2);
// SelectSources: monitors; the cursor drawn into the frames; the grant kept until the user revokes it.
constexpr std::uint32_t kMonitor = 1, kCursorEmbedded = 2, kPersistUntilRevoked = 2;
// Restore tokens and persist_mode came with the interface's version 4.
constexpr std::uint32_t kRestoreVersion = 4;

// Frees what sd-bus stored in the error on every way out. text() prefers the message from the
// other side and falls back to the negative errno when the failure was a local one.
struct BusError {
    ~BusError() { sd_bus_error_free(&error); }
    std::string text(int res) const { return error.message ? error.message : std::strerror(-res); }
    sd_bus_error error = SD_BUS_ERROR_NULL;
};

// Reads a variant holding a string or an object path.
int readText(sd_bus_message* m, std::string& into) {
    char type = 0;
    const char* contents = nullptr;
    // The type inside the variant ("s" or "o") has to be named to read it, so it is peeked first.
    // The text read belongs to the message, hence the copy into a string.
    if (int res = sd_bus_message_peek_type(m, &type, &contents); res < 0) return res;
    const char* text = nullptr;
    const int res = sd_bus_message_read(m, "v", contents, &text);
    if (res >= 0 && text) into = text;
    return res;
}

// The first stream's node in a(ua{sv}).
int readFirstNode(sd_bus_message* m, std::optional<std::uint32_t>& node) {
    int res = sd_bus_message_enter_container(m, 'v', "a(ua{sv})");
    if (res < 0 || (res = sd_bus_message_enter_container(m, 'a', "(ua{sv})")) < 0) return res;
    // Entering a struct returns 0 at the end of the array, which ends the loop, and a negative
    // value on failure, which is returned below.
    while ((res = sd_bus_message_enter_container(m, 'r', "ua{sv}")) > 0) {
        std::uint32_t id = 0;
        if ((res = sd_bus_message_read(m, "u", &id)) < 0 || (res = sd_bus_message_skip(m, "a{sv}")) < 0 ||
            (res = sd_bus_message_exit_container(m)) < 0)
            return res;
        // Later streams are still read through, because the containers can only be left once their
        // contents are consumed.
        if (!node) node = id;
    }
    if (res < 0 || (res = sd_bus_message_exit_container(m)) < 0) return res;
    return sd_bus_message_exit_container(m);
}

}  // namespace

// What one request's Response signal carried. The code starts at 2 and goes back to 2 when parsing
// fails, so call() succeeds only on a 0 that was really read; 1 means the user cancelled.
struct ScreenCastPortal::Response {
    bool arrived = false;
    std::uint32_t code = 2;
    std::string sessionHandle, restoreToken;
    std::optional<std::uint32_t> nodeId;

    // org.freedesktop.portal.Request.Response (u response, a{sv} results).
    static int onSignal(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<Response*>(data);
        // Set before parsing, so a malformed answer fails at once on its code instead of running
        // into the time limit.
        self->arrived = true;
        if (sd_bus_message_read(m, "u", &self->code) < 0 ||
            sd_bus_message_enter_container(m, 'a', "{sv}") < 0) {
            self->code = 2;
            return 0;
        }
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            int res = sd_bus_message_read(m, "s", &key);
            const std::string name = key ? key : "";
            if (res < 0) break;
            if (name == "session_handle")
                res = readText(m, self->sessionHandle);
            else if (name == "restore_token")
                res = readText(m, self->restoreToken);
            else if (name == "streams")
                res = readFirstNode(m, self->nodeId);
            else
                res = sd_bus_message_skip(m, "v");
            // Each branch above must consume the whole variant, or leaving the entry fails and the
            // answer counts as broken.
            if (res < 0 || sd_bus_message_exit_container(m) < 0) {
                self->code = 2;
                break;
            }
        }
        return 0;
    }
};

std::unique_ptr<ScreenCastPortal> ScreenCastPortal::start(const std::string& restoreToken,
                                                          std::string& error) {
    std::unique_ptr<ScreenCastPortal> self(new ScreenCastPortal);
    if (const int res = sd_bus_open_user(&self->bus_); res < 0) {
        // The destructor takes a null bus_ to mean that there is no connection to tear down.
        self->bus_ = nullptr;
        error = std::string("no session bus: ") + std::strerror(-res);
        return nullptr;
    }
    std::uint32_t version = 0, cursorModes = 0;
    {
        BusError e;
        // This first read doubles as the test that a portal exists at all.
        if (const int res = sd_bus_get_property_trivial(self->bus_, kPortal, kPortalPath, kScreenCast,
                                                        "version", &e.error, 'u', &version);
            res < 0) {
            error = "no ScreenCast portal on the session bus: " + e.text(res);
            return nullptr;
        }
        // Cleared for reuse by the next call. That call may fail without harm: cursorModes then
        // stays 0 and no cursor mode is asked for.
        sd_bus_error_free(&e.error);
        sd_bus_get_property_trivial(self->bus_, kPortal, kPortalPath, kScreenCast, "AvailableCursorModes",
                                    &e.error, 'u', &cursorModes);
    }
    // Process 4242 gets the session token "ky4242" and the request tokens "ky4242c", "ky4242s" and
    // "ky4242t", so each request has an object path of its own.
    const std::string tag = "ky" + std::to_string(::getpid());

    Response created;
    if (!self->call("CreateSession", tag + "c", created, error, [&](sd_bus_message* m) {
            return sd_bus_message_append(m, "a{sv}", 2, "handle_token", "s", (tag + "c").c_str(),
                                         "session_handle_token", "s", tag.c_str());
        }))
        return nullptr;
    self->session_ = created.sessionHandle;
    if (self->session_.empty()) {
        error = "the portal made no session";
        return nullptr;
    }
    // The handler runs when the bus is processed, in call() or closedReason(). It keeps a plain
    // pointer to the object, which stays valid when the unique_ptr is moved; the destructor drops
    // the slot.
    sd_bus_match_signal(
        self->bus_, &self->closedSlot_, nullptr, self->session_.c_str(), "org.freedesktop.portal.Session",
        "Closed",
        [](sd_bus_message*, void* data, sd_bus_error*) {
            static_cast<ScreenCastPortal*>(data)->closed_ = "the desktop closed the screen-cast session";
            return 0;
        },
        self.get());

    Response selected;
    const bool restores = version >= kRestoreVersion;
    if (!self->call("SelectSources", tag + "s", selected, error, [&](sd_bus_message* m) {
            // The options are appended one by one because some depend on the portal. The cursor
            // modes are a bit set: 3 & 2 is 2, so the embedded cursor is asked for, while 1 & 2 is
            // 0 and leaves the option out.
            int res = sd_bus_message_append(m, "o", self->session_.c_str());
            if (res < 0 || (res = sd_bus_message_open_container(m, 'a', "{sv}")) < 0 ||
                (res = sd_bus_message_append(m, "{sv}{sv}{sv}", "handle_token", "s", (tag + "s").c_str(),
                                             "types", "u", kMonitor, "multiple", "b", 0)) < 0)
                return res;
            if (cursorModes & kCursorEmbedded)
                if ((res = sd_bus_message_append(m, "{sv}", "cursor_mode", "u", kCursorEmbedded)) < 0)
                    return res;
            if (restores &&
                (res = sd_bus_message_append(m, "{sv}", "persist_mode", "u", kPersistUntilRevoked)) < 0)
                return res;
            if (restores && !restoreToken.empty() &&
                (res = sd_bus_message_append(m, "{sv}", "restore_token", "s", restoreToken.c_str())) < 0)
                return res;
            return sd_bus_message_close_container(m);
        }))
        return nullptr;

    Response started;
    if (!self->call("Start", tag + "t", started, error, [&](sd_bus_message* m) {
            return sd_bus_message_append(m, "osa{sv}", self->session_.c_str(), "", 1, "handle_token", "s",
                                         (tag + "t").c_str());
        }))
        return nullptr;
    // A request can succeed and still name no stream, and without a node there is nothing to read.
    if (!started.nodeId) {
        error = "the portal started no stream";
        return nullptr;
    }
    self->nodeId_ = *started.nodeId;
    self->restoreToken_ = started.restoreToken;

    BusError e;
    sd_bus_message* reply = nullptr;
    if (const int res =
            sd_bus_call_method(self->bus_, kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote", &e.error,
                               &reply, "oa{sv}", self->session_.c_str(), 0);
        res < 0) {
        error = "the portal opened no PipeWire remote: " + e.text(res);
        return nullptr;
    }
    int fd = -1;
    // The reply owns its descriptor and closes it when released, so a duplicate is taken first:
    // numbered 3 or higher, clear of the standard streams, and closed on exec. A failed
    // duplication gives -1 and ends in the error below.
    if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) self->remote_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    sd_bus_message_unref(reply);
    if (self->remote_ < 0) {
        error = "the portal's PipeWire remote came without a file descriptor";
        return nullptr;
    }
    return self;
}

// Makes one portal request and returns true only when its Response arrived with code 0. Once the
// match is in place every return goes through done(), which drops it, because the match points at
// a Response on the caller's stack.
bool ScreenCastPortal::call(const char* method, const std::string& handleToken, Response& response,
                            std::string& error, const std::function<int(sd_bus_message*)>& appendArguments) {
    // The request's object path is known before the call, so the answer cannot come before the match.
    const char* unique = nullptr;
    sd_bus_get_unique_name(bus_, &unique);
    // The unique name ":1.42" loses its colon and becomes "1_42", so the path ends in
    // /request/1_42/ky4242c.
    std::string sender = unique ? unique + 1 : "";
    for (char& c : sender)
        if (c == '.') c = '_';
    const std::string path = std::string(kPortalPath) + "/request/" + sender + "/" + handleToken;
    sd_bus_slot* slot = nullptr;
    if (const int res =
            sd_bus_match_signal(bus_, &slot, nullptr, path.c_str(), "org.freedesktop.portal.Request",
                                "Response", Response::onSignal, &response);
        res < 0) {
        error = std::string("cannot listen for the portal's answer: ") + std::strerror(-res);
        return false;
    }
    const auto done = [&](bool ok) {
        sd_bus_slot_unref(slot);
        return ok;
    };
    sd_bus_message* m = nullptr;
    int res = sd_bus_message_new_method_call(bus_, &m, kPortal, kPortalPath, kScreenCast, method);
    if (res >= 0) res = appendArguments(m);
    BusError e;
    // This waits for the method's reply only; the outcome comes later as the signal. Signals that
    // arrive meanwhile are queued for the loop below.
    if (res >= 0) res = sd_bus_call(bus_, m, kCallMicroseconds, &e.error, nullptr);
    sd_bus_message_unref(m);
    if (res < 0) {
        error = std::string("the portal's ") + method + " failed: " + e.text(res);
        return done(false);
    }
    for (const auto until = std::chrono::steady_clock::now() + kResponseWait;
         !response.arrived && std::chrono::steady_clock::now() < until;) {
        if ((res = sd_bus_process(bus_, nullptr)) < 0) break;
        // Reached when there is nothing left to process. The wait is at most 0.1 seconds, so the
        // deadline is checked again even on a silent bus.
        if (res == 0) sd_bus_wait(bus_, 100'000);
    }
    if (!response.arrived) {
        error = std::string("the portal did not answer ") + method;
        return done(false);
    }
    if (response.code != 0) {
        error = std::string("the portal's ") + method +
                (response.code == 1 ? " was cancelled by the user" : " failed");
        return done(false);
    }
    return done(true);
}

// The session is closed while the bus is still open, and not again when it has already ended. The
// descriptor is closed here only if takeRemote() did not hand it out.
ScreenCastPortal::~ScreenCastPortal() {
    if (remote_ >= 0) ::close(remote_);
    if (!bus_) return;
    if (!session_.empty() && !closed_)
        sd_bus_call_method(bus_, kPortal, session_.c_str(), "org.freedesktop.portal.Session", "Close",
                           nullptr, nullptr, "");
    sd_bus_slot_unref(closedSlot_);
    sd_bus_flush_close_unref(bus_);
}

int ScreenCastPortal::takeRemote() {
    const int fd = remote_;
    remote_ = -1;
    return fd;
}

std::optional<std::string> ScreenCastPortal::closedReason() {
    // Processing returns a positive value while there is work and 0 when there is none, so this
    // drains what has arrived without blocking. A reason once set is kept, and later calls no
    // longer touch the bus.
    for (int res; !closed_ && (res = sd_bus_process(bus_, nullptr)) != 0;)
        if (res < 0) closed_ = "the session bus went away";
    return closed_;
}

}  // namespace ky::demo
