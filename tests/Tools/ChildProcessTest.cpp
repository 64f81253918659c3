// The child process the demo programs and the tests share, on real /bin/sh children: lines out, lines
// in, exit codes and signals, stderr to a file, a process group of its own, and no child outliving it.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/ChildProcess.h"

namespace {

using ky::tools::ChildProcess;

std::vector<std::string> shell(const std::string& script) {
    return {"/bin/sh", "-c", script};
}

// Every line until stdout closes, 10 s at the most.
std::vector<std::string> linesToEnd(ChildProcess& child) {
    std::vector<std::string> all;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!child.outputClosed() && std::chrono::steady_clock::now() < until)
        for (auto& line : child.readLines(50)) all.push_back(line);
    return all;
}

// The first line, 10 s at the most; empty when none came.
std::string firstLine(ChildProcess& child) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!child.outputClosed() && std::chrono::steady_clock::now() < until)
        if (auto lines = child.readLines(50); !lines.empty()) return lines.front();
    return "";
}

TEST(ChildProcess, ReadsEveryLineAndTheWayItEnded) {
    struct Case {
        const char* script;
        std::vector<std::string> lines;
        int exitCode;
    };
    const Case cases[] = {
        {"echo one; echo two", {"one", "two"}, 0},
        {"printf 'whole\\nhalf'; exit 3", {"whole"}, 3},  // a line without its newline is not a line
        {"echo before; kill -TERM $$", {"before"}, 128 + SIGTERM},
        {"exec 1>&-; sleep 0.2; exit 4", {}, 4},  // stdout closed before the end
    };
    for (const Case& c : cases) {
        ChildProcess child;
        ASSERT_TRUE(child.start(shell(c.script), "")) << child.error();
        EXPECT_EQ(linesToEnd(child), c.lines) << c.script;
        ASSERT_TRUE(child.wait(10)) << c.script;
        EXPECT_FALSE(child.running());
        EXPECT_EQ(child.exitCode(), c.exitCode) << c.script;
    }
}

TEST(ChildProcess, SendsCommandsAndEndsTheInput) {
    ChildProcess child;
    ASSERT_TRUE(child.start(shell("while read line; do echo \"got $line\"; done; echo done"), "",
                            ChildProcess::Input::Commands))
        << child.error();
    ASSERT_TRUE(child.send("a b"));
    EXPECT_EQ(firstLine(child), "got a b");
    ASSERT_TRUE(child.send("c"));
    child.endInput();
    EXPECT_EQ(linesToEnd(child), (std::vector<std::string>{"got c", "done"}));
    ASSERT_TRUE(child.wait(10));
    EXPECT_EQ(child.exitCode(), 0);
    EXPECT_FALSE(child.send("too late"));  // the child is gone: false, not SIGPIPE
}

TEST(ChildProcess, SendsStderrToTheFileGiven) {
    const auto path = std::filesystem::temp_directory_path() / ("ky-child-" + std::to_string(getpid()));
    {
        ChildProcess child;
        ASSERT_TRUE(child.start(shell("echo out; echo err >&2"), path.string())) << child.error();
        EXPECT_EQ(linesToEnd(child), std::vector<std::string>{"out"});
        ASSERT_TRUE(child.wait(10));
    }
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(), "err\n");
    std::filesystem::remove(path);
}

TEST(ChildProcess, RunsInItsOwnGroupAndDiesWithItsOwner) {
    pid_t pid = 0;
    {
        ChildProcess child;
        ASSERT_TRUE(child.start(shell("echo $$; exec sleep 30"), "")) << child.error();
        pid = std::stoi(firstLine(child));
        EXPECT_EQ(getpgid(pid), pid);
        EXPECT_NE(getpgid(pid), getpgrp());
        EXPECT_TRUE(child.running());
        EXPECT_FALSE(child.wait(0.05));
        child.signal(SIGSTOP);  // a signal reaches it, and it is still there to end
        EXPECT_TRUE(child.running());
    }
    // Killed and reaped: not even a zombie is left with its pid.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcess, SaysWhyItCouldNotStart) {
    ChildProcess child;
    EXPECT_FALSE(child.start({"/nonexistent/ky-program"}, ""));
    EXPECT_NE(child.error().find("/nonexistent/ky-program"), std::string::npos) << child.error();
    EXPECT_FALSE(child.running());
    EXPECT_TRUE(child.outputClosed());
    EXPECT_FALSE(child.start({}, ""));
}

}  // namespace
