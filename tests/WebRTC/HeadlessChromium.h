#pragma once
// Debian's chromium, headless, driven over the DevTools protocol through --remote-debugging-pipe: commands
// go to its fd 3 and replies come from its fd 4, one JSON message each, ended by a NUL. Pages are targets
// attached in flat mode, each addressed by its session id. Started in a process group of its own and
// ended by its pid (Browser.close, then SIGKILL to that group), also when the test failed. One thread.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Examples/DemoPrograms.h"

namespace ky::demo::test {

class HeadlessChromium {
public:
    struct Page {
        std::string targetId;
        std::string session;
    };

    /// Starts chromium with its profile and log in `folder`; error() says why when it did not.
    explicit HeadlessChromium(const fs::path& folder) {
        const std::string program = findProgram("chromium");
        if (program.empty()) {
            error_ = "chromium is not installed (scripts/setup installs it)";
            return;
        }
        int commands[2], replies[2];
        if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) {
            error_ = "no pipes";
            return;
        }
        std::vector<std::string> args = {
            program, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--disable-default-apps", "--mute-audio",
            "--user-data-dir=" + (folder / "profile").string(), "--remote-debugging-pipe",
            "--autoplay-policy=no-user-gesture-required",
            // Every page is watched at once, none throttled as a background one.
            "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
            "--disable-backgrounding-occluded-windows", "--window-size=800,1400", "about:blank"};
        // Chromium's sandbox does not run as root; the tests do.
        if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, commands[0], 3);
        posix_spawn_file_actions_adddup2(&actions, replies[1], 4);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, (folder / "chromium.log").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        const int spawned = posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(commands[0]);
        ::close(replies[1]);
        toBrowser_ = commands[1];
        fromBrowser_ = replies[0];
        if (spawned != 0) {
            pid_ = -1;
            error_ = "cannot start chromium";
            return;
        }
        if (call("Browser.getVersion").is_null()) error_ = "chromium does not answer on its pipe";
    }

    ~HeadlessChromium() {
        if (pid_ > 0) {
            send("Browser.close", {}, "");
            const double until = nowSeconds() + 5;
            int status = 0;
            while (::waitpid(pid_, &status, WNOHANG) == 0 && nowSeconds() < until) ::usleep(20'000);
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(-pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
        if (toBrowser_ >= 0) ::close(toBrowser_);
        if (fromBrowser_ >= 0) ::close(fromBrowser_);
    }
    HeadlessChromium(const HeadlessChromium&) = delete;
    HeadlessChromium& operator=(const HeadlessChromium&) = delete;

    const std::string& error() const { return error_; }

    /// The result of `method`, waiting `seconds` at most; null on an error reply (the test fails) or
    /// when none came.
    nlohmann::json call(const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
                        const std::string& session = "", double seconds = 10) {
        const int id = send(method, params, session);
        for (const double until = nowSeconds() + seconds; nowSeconds() < until;) {
            const std::optional<nlohmann::json> message = receive(until);
            if (!message) break;  // the time is up, or chromium has gone
            if (!message->contains("id") || (*message)["id"] != id) continue;
            if (message->contains("error")) {
                ADD_FAILURE() << method << ": " << (*message)["error"].dump();
                return nullptr;
            }
            return message->value("result", nlohmann::json::object());
        }
        ADD_FAILURE() << method << ": no reply in " << seconds << " s";
        return nullptr;
    }

    /// A new page at `url`, attached.
    Page open(const std::string& url) {
        Page page;
        page.targetId = call("Target.createTarget", {{"url", url}}).value("targetId", "");
        page.session = call("Target.attachToTarget", {{"targetId", page.targetId}, {"flatten", true}})
                           .value("sessionId", "");
        return page;
    }

    void close(const Page& page) { call("Target.closeTarget", {{"targetId", page.targetId}}); }

    /// Sends `method` without waiting for its reply (a page that crashes sends none).
    void post(const std::string& method, const std::string& session) {
        send(method, nlohmann::json::object(), session);
    }

    /// `expression`'s value in `page`, awaited when it is a promise; null when it threw.
    nlohmann::json evaluate(const Page& page, const std::string& expression) {
        const nlohmann::json result =
            call("Runtime.evaluate",
                 {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, page.session);
        if (result.is_null() || result.contains("exceptionDetails")) return nullptr;
        return result["result"].value("value", nlohmann::json());
    }

    /// The text of the element `id` in `page`; empty when there is none.
    std::string text(const Page& page, const std::string& id) {
        const nlohmann::json value =
            evaluate(page, "(document.getElementById('" + id + "') || {textContent: ''}).textContent");
        return value.is_string() ? value.get<std::string>() : "";
    }

private:
    int send(const std::string& method, const nlohmann::json& params, const std::string& session) {
        nlohmann::json message = {{"id", ++lastId_}, {"method", method}, {"params", params}};
        if (!session.empty()) message["sessionId"] = session;
        const std::string bytes = message.dump() + '\0';
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::write(toBrowser_, bytes.data() + sent, bytes.size() - sent);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        return lastId_;
    }

    // The next message, waiting until `until` at most.
    std::optional<nlohmann::json> receive(double until) {
        for (;;) {
            if (const std::size_t end = pending_.find('\0'); end != std::string::npos) {
                nlohmann::json message = nlohmann::json::parse(pending_.substr(0, end), nullptr, false);
                pending_.erase(0, end + 1);
                return message;
            }
            const double left = until - nowSeconds();
            if (left <= 0) return std::nullopt;
            pollfd readable{fromBrowser_, POLLIN, 0};
            if (::poll(&readable, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::read(fromBrowser_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            pending_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int toBrowser_ = -1, fromBrowser_ = -1;
    int lastId_ = 0;
    std::string pending_;
    std::string error_;
};

}  // namespace ky::demo::test
