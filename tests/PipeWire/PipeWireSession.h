#pragma once
// A PipeWire session of the test's own, in the process's private runtime folder: a session bus
// (dbus-daemon, as dbus-run-session starts one, but with a pid of our own to stop, and without service
// activation, so that no daemon, a portal say, starts behind the test's back), the pipewire daemon
// and the wireplumber session manager on it, each stopped by its pid when the session ends; and the
// graph's objects as pw-dump lists them. They may start as another user (a launcher such as setpriv
// before each program).

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Examples/DemoPrograms.h"

namespace ky::demo::test {

constexpr double kDaemonStartSeconds = 20;

/// A program of scripts/setup's PipeWire packages; the test fails when it is missing.
inline std::string pipeWireProgram(const std::string& name) {
    std::string path = findProgram(name);
    EXPECT_FALSE(path.empty()) << name << " is not installed (scripts/setup installs it)";
    return path.empty() ? "/nonexistent/" + name : path;
}

class PipeWireSession {
public:
    /// Starts the three daemons, their logs in `logs`; unavailable() says why when they did not come up.
    /// `launcher` goes before every program the session runs.
    explicit PipeWireSession(const fs::path& logs, std::vector<std::string> launcher = {})
        : logs_(logs), launcher_(std::move(launcher)) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime) {
            reason_ = "no runtime folder";
            return;
        }
        runtime_ = runtime;
        // Nothing of the machine's own session: its bus, its daemon, its saved settings.
        ::unsetenv("PIPEWIRE_REMOTE");
        ::unsetenv("PIPEWIRE_RUNTIME_DIR");
        ::setenv("XDG_STATE_HOME", (logs / "state").c_str(), 1);
        if (startBus() && startPipeWire()) startWirePlumber();
    }
    ~PipeWireSession() { stop(); }
    PipeWireSession(const PipeWireSession&) = delete;
    PipeWireSession& operator=(const PipeWireSession&) = delete;

    /// Why the session could not start; empty once it runs.
    const std::optional<std::string>& unavailable() const { return reason_; }

    /// Every object of the graph, as pw-dump prints them (an empty array when it fails).
    nlohmann::json objects() const {
        const Finished dump = runToEnd(launched({pipeWireProgram("pw-dump")}), logs_ / "pw-dump.log", 10);
        std::string text;
        for (const auto& line : dump.stdoutLines) text += line + "\n";
        nlohmann::json all = nlohmann::json::parse(text, nullptr, false);
        return all.is_array() ? all : nlohmann::json::array();
    }

    /// The first object of `type` ("Node", "Link", ...) whose property `key` is `value`; null when none.
    nlohmann::json find(const std::string& type, const std::string& key, const std::string& value) const {
        for (const auto& o : objects())
            if (o.value("type", "") == "PipeWire:Interface:" + type && property(o, key) == value) return o;
        return nullptr;
    }

    /// One of an object's properties, as text; empty when it has none of that name.
    static std::string property(const nlohmann::json& object, const std::string& key) {
        const nlohmann::json value =
            object.value(nlohmann::json::json_pointer("/info/props/" + key), nlohmann::json());
        return value.is_string() ? value.get<std::string>() : value.is_null() ? "" : value.dump();
    }

    /// `argv` as the session runs its programs.
    std::vector<std::string> launched(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), launcher_.begin(), launcher_.end());
        return argv;
    }

    /// Ends the daemons, the session manager first, each by its pid.
    void stop() {
        for (tools::ChildProcess* daemon : {&wirePlumber_, &pipeWire_, &bus_}) {
            daemon->signal(SIGTERM);
            daemon->wait(5);  // then its destructor kills it
        }
    }

private:
    bool startBus() {
        const std::string address = "unix:path=" + runtime_ + "/bus";
        // The session bus's own rules, without its service folders.
        const fs::path config = logs_ / "bus.conf";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>"
            << address
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
               "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        if (!bus_.start(launched({pipeWireProgram("dbus-daemon"), "--config-file=" + config.string(),
                                  "--nofork", "--nopidfile", "--address=" + address, "--print-address=1"}),
                        (logs_ / "dbus.log").string()))
            return fail("dbus-daemon: " + bus_.error());
        // It prints its address once it listens.
        for (const double until = nowSeconds() + kDaemonStartSeconds; bus_.running() && nowSeconds() < until;)
            if (!bus_.readLines(50).empty()) {
                ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
                return true;
            }
        return fail("dbus-daemon did not come up (" + (logs_ / "dbus.log").string() + ")");
    }

    bool startPipeWire() {
        if (!pipeWire_.start(launched({pipeWireProgram("pipewire")}), (logs_ / "pipewire.log").string()))
            return fail("pipewire: " + pipeWire_.error());
        const fs::path socket = fs::path(runtime_) / "pipewire-0";
        for (const double until = nowSeconds() + kDaemonStartSeconds;
             pipeWire_.running() && nowSeconds() < until;
             Pacer::sleepUntil(Pacer::nowNanoseconds() + 50'000'000))
            if (fs::exists(socket)) return true;
        return fail("pipewire did not start: " + lastLines(logs_ / "pipewire.log"));
    }

    // Up once it has joined the daemon as a client.
    bool startWirePlumber() {
        if (!wirePlumber_.start(launched({pipeWireProgram("wireplumber")}),
                                (logs_ / "wireplumber.log").string()))
            return fail("wireplumber: " + wirePlumber_.error());
        for (const double until = nowSeconds() + kDaemonStartSeconds;
             wirePlumber_.running() && nowSeconds() < until;
             Pacer::sleepUntil(Pacer::nowNanoseconds() + 100'000'000))
            if (!find("Client", "application.name", "WirePlumber").is_null()) return true;
        return fail("wireplumber did not start: " + lastLines(logs_ / "wireplumber.log"));
    }

    bool fail(const std::string& reason) {
        reason_ = reason;
        return false;
    }

public:
    /// The end of a log, for a message.
    static std::string lastLines(const fs::path& log) {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        const std::string all = text.str();
        return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
    }

private:
    fs::path logs_;
    std::vector<std::string> launcher_;
    std::string runtime_;
    std::optional<std::string> reason_;
    tools::ChildProcess bus_, pipeWire_, wirePlumber_;
};

}  // namespace ky::demo::test
