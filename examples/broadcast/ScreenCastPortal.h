#pragma once
// ScreenCastPortal: a screen cast the desktop grants through the org.freedesktop.portal.ScreenCast
// portal on the session bus (sd-bus): CreateSession, SelectSources (one monitor, the cursor drawn in when
// the portal can), Start (where the desktop may ask the user) and OpenPipeWireRemote, which hands over
// a PipeWire remote on which the portal's node carries the screen. A restore token from an earlier
// cast, when given, lets the portal start again without asking; the portal's new one is kept for next
// time (persist_mode: until the user revokes it). The session ends when the object goes, or earlier
// when the desktop closes it (the user stops sharing, the compositor goes). One thread.

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ky::demo {

class ScreenCastPortal {
public:
    /// Asks for a cast; nothing (and `error` set) when there is no portal, the user refused or a step
    /// failed. `restoreToken` is an earlier cast's token, or empty.
    static std::unique_ptr<ScreenCastPortal> start(const std::string& restoreToken, std::string& error);
    /// Closes the session.
    ~ScreenCastPortal();
    ScreenCastPortal(const ScreenCastPortal&) = delete;
    ScreenCastPortal& operator=(const ScreenCastPortal&) = delete;

    /// The PipeWire remote's file descriptor, to be taken over once (then -1).
    int takeRemote();
    std::uint32_t nodeId() const { return nodeId_; }
    /// The token that restores this cast next time; empty when the portal gave none.
    const std::string& restoreToken() const { return restoreToken_; }

    /// Why the desktop closed the session (the bus's news read without waiting); nothing while it lives.
    std::optional<std::string> closedReason();

private:
    ScreenCastPortal() = default;
    struct Response;
    bool call(const char* method, const std::string& handleToken, Response& response, std::string& error,
              const std::function<int(sd_bus_message*)>& appendArguments);

    sd_bus* bus_ = nullptr;
    std::string session_;
    sd_bus_slot* closedSlot_ = nullptr;
    std::optional<std::string> closed_;
    int remote_ = -1;
    std::uint32_t nodeId_ = 0;
    std::string restoreToken_;
    unsigned requests_ = 0;
};

}  // namespace ky::demo
