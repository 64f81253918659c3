#pragma once
// The X side of the screen tests: an Xvfb server of the test's own (on a display number it picks
// itself, stopped by its pid), X clients on it, its windows as xwininfo lists them, and screenshots as
// xwd takes them, read into RGB.

#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "DemoPrograms.h"

namespace ky::demo::test {

/// An X program's full path; the test fails when scripts/setup's packages are missing.
inline std::string xProgram(const std::string& name) {
    std::string path = findProgram(name);
    EXPECT_FALSE(path.empty()) << name << " is not installed (scripts/setup installs it)";
    return path.empty() ? "/nonexistent/" + name : path;
}

class XServer {
public:
    /// Starts Xvfb with one `width` x `height` 24-bit screen and sets DISPLAY to it; check display().
    XServer(int width, int height, const fs::path& log) {
        const std::string xvfb = findProgram("Xvfb");
        if (xvfb.empty()) return;
        // -displayfd: the server takes a free display number and writes it to our pipe once it is up.
        if (!server_.start({xvfb, "-displayfd", "1", "-screen", "0",
                            std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp"},
                           log.string()))
            return;
        for (const double until = nowSeconds() + 20;
             display_.empty() && server_.running() && nowSeconds() < until;)
            for (const auto& line : server_.readLines(50))
                if (!line.empty()) display_ = ":" + line;
        if (!display_.empty()) ::setenv("DISPLAY", display_.c_str(), 1);
    }
    ~XServer() { stop(); }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    static bool installed() { return !findProgram("Xvfb").empty(); }
    const std::string& display() const { return display_; }
    void stop() {
        server_.signal(SIGTERM);
        server_.wait(5);
    }

private:
    tools::ChildProcess server_;
    std::string display_;
};

struct XWindow {
    std::uint32_t id = 0;
    std::string name;
};

/// The top-level windows whose name contains `part`, from xwininfo.
inline std::vector<XWindow> windowsNamed(const std::string& part, const fs::path& scratch) {
    const Finished listing = runToEnd({xProgram("xwininfo"), "-root", "-children"}, scratch, 10);
    static const std::regex line(R"(^\s*(0x[0-9a-f]+) \"(.*)\": )");
    std::vector<XWindow> found;
    for (const auto& text : listing.stdoutLines) {
        std::smatch m;
        if (std::regex_search(text, m, line) && m[2].str().find(part) != std::string::npos)
            found.push_back({static_cast<std::uint32_t>(std::stoul(m[1].str(), nullptr, 16)), m[2].str()});
    }
    return found;
}

/// Waits for a window whose name holds every one of `parts`.
inline std::optional<XWindow> awaitWindow(const std::vector<std::string>& parts, double timeoutSeconds,
                                          const fs::path& scratch) {
    for (const double until = nowSeconds() + timeoutSeconds; nowSeconds() < until;) {
        for (const auto& w : windowsNamed(parts.front(), scratch))
            if (std::all_of(parts.begin(), parts.end(),
                            [&](const std::string& p) { return w.name.find(p) != std::string::npos; }))
                return w;
        Pacer::sleepUntil(Pacer::nowNanoseconds() + 100'000'000);
    }
    return std::nullopt;
}

/// Starts the X client `argv` (its stderr to `log`) in `client` and waits up to 20 s for its top-level
/// window, whose name holds one of `names`. An X server now and then drops a connection as it is made
/// (more often while other servers start), and the client then ends at once ("Can't open display"); such
/// a client is started again, three times at most.
inline bool startXClient(std::optional<tools::ChildProcess>& client, const std::vector<std::string>& argv,
                         const fs::path& log, const std::vector<std::string>& names,
                         const fs::path& scratch) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        client.emplace();
        if (!client->start(argv, log.string())) return false;
        for (const double until = nowSeconds() + 20; client->running() && nowSeconds() < until;)
            for (const std::string& name : names)
                if (awaitWindow({name}, 0.1, scratch)) return true;
        if (client->running()) return false;  // connected, but no window in time
    }
    return false;
}

struct RgbImage {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;  // R, G, B per pixel, rows top down
};

/// An XWD file of a 24- or 32-bit true colour window, as xwd writes it; empty when it is none.
inline RgbImage readXwd(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto field = [&](std::size_t index) -> std::uint32_t {  // the header's 32-bit big-endian words
        const std::uint8_t* p = bytes.data() + index * 4;
        return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    };
    RgbImage image;
    if (bytes.size() < 100 || field(1) != 7 || field(11) != 32) return image;  // version 7, 32 bits a pixel
    const std::uint32_t headerSize = field(0), width = field(4), height = field(5), lsbFirst = field(7) == 0;
    const std::uint32_t bytesPerLine = field(12), redMask = field(14), greenMask = field(15),
                        blueMask = field(16), colours = field(19);
    const std::size_t pixelsAt = headerSize + std::size_t{colours} * 12;
    if (bytes.size() < pixelsAt + std::size_t{bytesPerLine} * height) return image;
    auto channel = [](std::uint32_t pixel, std::uint32_t mask) {
        return static_cast<std::uint8_t>((pixel & mask) >> __builtin_ctz(mask));
    };
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.rgb.reserve(std::size_t{width} * height * 3);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t* p = bytes.data() + pixelsAt + std::size_t{y} * bytesPerLine + x * 4;
            const std::uint32_t pixel =
                lsbFirst ? (p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24))
                         : ((std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
            image.rgb.insert(image.rgb.end(),
                             {channel(pixel, redMask), channel(pixel, greenMask), channel(pixel, blueMask)});
        }
    return image;
}

/// A screenshot by xwd: of the whole screen, or of one window.
inline RgbImage screenshot(const fs::path& file, std::optional<std::uint32_t> window = std::nullopt) {
    std::vector<std::string> argv = {xProgram("xwd"), "-silent", "-out", file.string()};
    if (window)
        argv.insert(argv.end(), {"-id", std::to_string(*window)});
    else
        argv.push_back("-root");
    // Like any X client, xwd may have its connection dropped as it is made (see startXClient): it runs again.
    int exitCode = -1;
    for (int attempt = 0; attempt < 3 && exitCode != 0; ++attempt)
        exitCode = runToEnd(argv, file.string() + ".log", 20).exitCode;
    EXPECT_EQ(exitCode, 0) << "xwd failed";
    return readXwd(file);
}

/// BT.601 limited-range luma, the matrix the frames are made and shown with.
inline std::vector<std::uint8_t> luma(const RgbImage& image) {
    std::vector<std::uint8_t> y(image.rgb.size() / 3);
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double r = image.rgb[3 * i], g = image.rgb[3 * i + 1], b = image.rgb[3 * i + 2];
        y[i] = static_cast<std::uint8_t>(std::lround(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255));
    }
    return y;
}

/// Peak signal-to-noise ratio of two 8-bit planes of one size, in dB (inf when equal).
inline double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sum += d * d;
    }
    return sum == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(a.size())));
}

}  // namespace ky::demo::test
