#pragma once
// The test process's own network namespace, made before any test starts and inherited by every program it
// starts (ky-host, ky-broadcast, chromium). WebRTC gathers candidates on every interface that has a route,
// and chromium gathers none without a default route and none on lo: inside, lo is up and a veth pair has a
// private address on one end and the default route through the other. Every connectivity check stays in
// here and none reaches an address of the machine or beyond. Needs root, as CI runs.

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Examples/DemoPrograms.h"

namespace ky::demo::test {

class PrivateNetwork : public ::testing::Environment {
public:
    void SetUp() override {
        if (::geteuid() != 0) {
            unavailable() = "making a network namespace needs root";
            return;
        }
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET): " << std::strerror(errno);
        const std::string ip = program("ip");
        const std::vector<std::vector<std::string>> steps = {
            {ip, "link", "set", "lo", "up"},
            {ip, "link", "add", "ky-view0", "type", "veth", "peer", "name", "ky-view1"},
            {ip, "addr", "add", "10.231.7.1/24", "dev", "ky-view0"},
            {ip, "addr", "add", "10.231.7.2/24", "dev", "ky-view1"},
            {ip, "link", "set", "ky-view0", "up"},
            {ip, "link", "set", "ky-view1", "up"},
            {ip, "route", "add", "default", "via", "10.231.7.2", "dev", "ky-view0"},
        };
        for (const auto& step : steps) {
            std::string line;
            for (const auto& word : step) line += word + " ";
            ASSERT_EQ(runToEnd(step, "/dev/null", 10).exitCode, 0) << line;
        }
        unavailable().clear();
    }

    /// Why the namespace could not be made; empty once it is there.
    static std::string& unavailable() {
        static std::string reason = "not made yet";
        return reason;
    }

private:
    // iproute2's programs live in sbin, which a plain user's PATH may lack.
    static std::string program(const std::string& name) {
        for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/"})
            if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return dir + name;
        const std::string found = findProgram(name);
        EXPECT_FALSE(found.empty()) << name << " is not installed (scripts/setup installs iproute2)";
        return found;
    }
};

}  // namespace ky::demo::test
