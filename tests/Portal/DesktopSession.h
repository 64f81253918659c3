#pragma once
// A Wayland desktop of the test's own, headless, in the process's private runtime folder: the PipeWire
// session (its bus, pipewire, wireplumber), sway on the headless backend with pixman rendering and one
// 1280x720 output, the wlroots portal backend (its chooser a command that counts the times it is asked
// and picks HEADLESS-1; the screencopy shim preloaded, see ScreenCopyDmabufEcho.cpp), the permission
// store that keeps restore grants, and xdg-desktop-portal. sway refuses to run as root, so when the
// test is root every program of the desktop, and those the test runs in it, runs as kUid through
// setpriv, and the test's folder and runtime folder become that user's. Each daemon is stopped by its
// pid, the portal first.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "PipeWire/PipeWireSession.h"
#include "Support/OtherUserListener.h"

namespace ky::demo::test {

class DesktopSession {
public:
    static constexpr uid_t kUid = ky::test::OtherUserListener::kUid;
    static constexpr int kWidth = 1280, kHeight = 720;
    static constexpr const char* kOutput = "HEADLESS-1";

    /// Starts the desktop with its files in `folder`; unavailable() says why when it did not come up.
    explicit DesktopSession(const fs::path& folder) : folder_(folder), logs_(folder / "desktop") {
        fs::create_directories(logs_);
        fs::create_directories(home());
        writeConfigurations();
        ::setenv("HOME", home().c_str(), 1);
        ::setenv("XDG_CURRENT_DESKTOP", "sway", 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        if (::geteuid() == 0) {
            launcher_ = {findProgram("setpriv"), "--reuid=" + std::to_string(kUid),
                         "--regid=" + std::to_string(kUid), "--clear-groups", "--"};
            handOver(folder_.c_str());
            handOver(std::getenv("XDG_RUNTIME_DIR"));
        }
        pipeWire_.emplace(logs_, launcher_);
        if (pipeWire_->unavailable()) {
            reason_ = pipeWire_->unavailable();
            return;
        }
        if (startCompositor() && startBackend() &&
            startOnBus(permissionStore_, "/usr/libexec/xdg-permission-store", {"--replace"},
                       "org.freedesktop.impl.portal.PermissionStore"))
            startOnBus(portal_, "/usr/libexec/xdg-desktop-portal", {"--replace"},
                       "org.freedesktop.portal.Desktop");
    }
    ~DesktopSession() {
        for (tools::ChildProcess* daemon : {&portal_, &permissionStore_, &backend_, &compositor_})
            stop(*daemon);
    }
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    const std::optional<std::string>& unavailable() const { return reason_; }

    /// `argv` as the desktop's user runs it.
    std::vector<std::string> launched(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), launcher_.begin(), launcher_.end());
        return argv;
    }
    const PipeWireSession& pipeWire() const { return *pipeWire_; }
    /// The desktop user's home; its state folder is the PipeWire session's (XDG_STATE_HOME).
    fs::path home() const { return folder_ / "home"; }

    /// A sway command on the output, such as {"bg", "#102030", "solid_color"}; true when sway did it.
    bool output(const std::vector<std::string>& command) const {
        std::vector<std::string> argv = {"/usr/bin/swaymsg", "output", kOutput};
        argv.insert(argv.end(), command.begin(), command.end());
        return runToEnd(launched(argv), logs_ / "swaymsg.log", 10).exitCode == 0;
    }
    /// The screen as it is now, as a PNG.
    bool screenshot(const fs::path& png) const {
        return runToEnd(launched({"/usr/bin/grim", "-o", kOutput, png.string()}), logs_ / "grim.log", 10)
                   .exitCode == 0;
    }
    /// How often the portal asked the user to choose a screen.
    int choicesAsked() const {
        std::ifstream marks(logs_ / "choices");
        int count = 0;
        for (std::string line; std::getline(marks, line);) ++count;
        return count;
    }
    /// A part of the desktop that can go while a cast runs.
    enum class Part {
        Compositor,        // as a desktop session that ends
        ScreenCastBackend  // as the desktop's portal backend that stops or crashes
    };
    /// Ends `part`; true when it ended.
    bool stop(Part part) {
        tools::ChildProcess& daemon = part == Part::Compositor ? compositor_ : backend_;
        daemon.signal(SIGTERM);
        return daemon.wait(10);
    }

private:
    void writeConfigurations() const {
        std::ofstream(logs_ / "sway.conf") << "xwayland disable\noutput " << kOutput << " resolution "
                                           << kWidth << "x" << kHeight << " bg #203040 solid_color\n";
        std::ofstream(logs_ / "xdpw.conf") << "[screencast]\noutput_name=" << kOutput
                                           << "\nchooser_type=simple\nchooser_cmd=sh -c 'echo asked >> "
                                           << (logs_ / "choices").string() << "; echo " << kOutput << "'\n";
    }

    static void handOver(const char* path) {
        if (!path) return;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(path, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            (void)::lchown(it->path().c_str(), kUid, kUid);
        (void)::chown(path, kUid, kUid);
    }

    bool startCompositor() {
        ::setenv("WLR_BACKENDS", "headless", 1);
        ::setenv("WLR_RENDERER", "pixman", 1);
        ::setenv("WLR_LIBINPUT_NO_DEVICES", "1", 1);
        if (!compositor_.start(launched({"/usr/bin/sway", "-c", (logs_ / "sway.conf").string()}),
                               (logs_ / "sway.log").string()))
            return fail("sway: " + compositor_.error());
        // Up once both its sockets are there and it answers.
        const fs::path runtime = std::getenv("XDG_RUNTIME_DIR");
        for (const double until = nowSeconds() + kDaemonStartSeconds;
             compositor_.running() && nowSeconds() < until;
             Pacer::sleepUntil(Pacer::nowNanoseconds() + 50'000'000)) {
            std::string display, ipc;
            for (const auto& entry : fs::directory_iterator(runtime)) {
                const std::string name = entry.path().filename().string();
                if (name.rfind("wayland-", 0) == 0 && name.find(".lock") == std::string::npos) display = name;
                if (name.rfind("sway-ipc.", 0) == 0) ipc = entry.path().string();
            }
            if (display.empty() || ipc.empty()) continue;
            ::setenv("WAYLAND_DISPLAY", display.c_str(), 1);
            ::setenv("SWAYSOCK", ipc.c_str(), 1);
            if (runToEnd(launched({"/usr/bin/swaymsg", "-t", "get_outputs"}), logs_ / "swaymsg.log", 10)
                    .exitCode == 0)
                return true;
        }
        return fail("sway did not start: " + PipeWireSession::lastLines(logs_ / "sway.log"));
    }

    bool startBackend() {
        // A copy the desktop's user can read, whatever folder the build is in.
        const fs::path shim = logs_ / fs::path(KY_SCREENCOPY_SHIM).filename();
        std::error_code ec;
        if (!fs::copy_file(KY_SCREENCOPY_SHIM, shim, fs::copy_options::overwrite_existing, ec))
            return fail("cannot copy " + std::string(KY_SCREENCOPY_SHIM) + ": " + ec.message());
        fs::permissions(shim, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read, ec);
        const std::vector<std::string> argv = {"/usr/bin/env", "LD_PRELOAD=" + shim.string(),
                                               "/usr/libexec/xdg-desktop-portal-wlr", "-c",
                                               (logs_ / "xdpw.conf").string()};
        if (!backend_.start(launched(argv), (logs_ / "xdpw.log").string()))
            return fail("xdg-desktop-portal-wlr: " + backend_.error());
        return awaitName(backend_, "org.freedesktop.impl.portal.desktop.wlr", "xdpw.log");
    }

    bool startOnBus(tools::ChildProcess& daemon, const std::string& program, std::vector<std::string> args,
                    const std::string& busName) {
        args.insert(args.begin(), program);
        const std::string log = fs::path(program).filename().string() + ".log";
        if (!daemon.start(launched(args), (logs_ / log).string()))
            return fail(program + ": " + daemon.error());
        return awaitName(daemon, busName, log);
    }

    // Up once it owns its name on the bus.
    bool awaitName(tools::ChildProcess& daemon, const std::string& busName, const std::string& log) {
        for (const double until = nowSeconds() + kDaemonStartSeconds;
             daemon.running() && nowSeconds() < until;
             Pacer::sleepUntil(Pacer::nowNanoseconds() + 50'000'000)) {
            const Finished asked = runToEnd(
                launched({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + busName}),
                logs_ / "dbus-send.log", 10);
            for (const auto& line : asked.stdoutLines)
                if (line.find("boolean true") != std::string::npos) return true;
        }
        return fail(busName + " did not come up: " + PipeWireSession::lastLines(logs_ / log));
    }

    bool fail(const std::string& reason) {
        reason_ = reason;
        return false;
    }

    static void stop(tools::ChildProcess& daemon) {
        daemon.signal(SIGTERM);
        daemon.wait(5);  // then its destructor kills it
    }

    fs::path folder_, logs_;
    std::vector<std::string> launcher_;
    std::optional<std::string> reason_;
    // The PipeWire session outlives the rest, whose members end first.
    std::optional<PipeWireSession> pipeWire_;
    tools::ChildProcess compositor_, backend_, permissionStore_, portal_;
};

}  // namespace ky::demo::test
