/*
 * Parses the text header once, in the constructor, then hands out raw planes frame by frame from
 * the current file position. The header's width and height fix how many bytes readFrame takes per
 * frame. error_ doubles as the state: once it is set, ok() is false and both readFrame and rewind
 * refuse. Reaching the end of the file leaves it empty, so a caller can rewind and loop.
 */
#include "common/Y4mReader.h"

#include <charconv>
#include <string_view>

namespace ky::demo {

namespace {

constexpr std::size_t kMaxLine = 4096;  // header and FRAME lines; real files stay far below

// Reads one line without its '\n'. False at the end of the file or when the line is too long.
bool readLine(std::FILE* f, std::string& line) {
    line.clear();
    for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) {
        if (c == '\n') return true;
        // Bounds the memory used on a file without line breaks: 4096 characters followed by '\n'
        // still pass, a 4097th character fails.
        if (line.size() == kMaxLine) return false;
        line.push_back(static_cast<char>(c));
    }
    return false;
}

// Accepts the text only if the number fills it. For "30x" from_chars has already stored 30 in
// `out` when this returns false, which is why the callers reset their fields to 0 on failure.
bool parseInt(std::string_view text, int& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

Y4mReader::Y4mReader(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {
    if (!file_) {
        error_ = "cannot open " + path;
        return;
    }
    if (!parseHeader()) return;
    // The position just past the header's '\n', where the first FRAME line starts; rewind() seeks
    // back here.
    firstFrameOffset_ = std::ftell(file_.get());
}

bool Y4mReader::parseHeader() {
    std::string line;
    if (!readLine(file_.get(), line)) {
        error_ = "no YUV4MPEG2 header";
        return false;
    }
    std::string_view rest(line);
    bool first = true;
    while (!rest.empty()) {
        std::size_t space = rest.find(' ');
        std::string_view token = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        if (first) {
            if (token != "YUV4MPEG2") {
                error_ = "not a YUV4MPEG2 file";
                return false;
            }
            first = false;
            continue;
        }
        // Two spaces in a row give an empty token, and token[0] below needs at least one
        // character.
        if (token.empty()) continue;
        std::string_view value = token.substr(1);
        switch (token[0]) {
            case 'W':
                if (!parseInt(value, width_)) width_ = 0;
                break;
            case 'H':
                if (!parseInt(value, height_)) height_ = 0;
                break;
            case 'F': {
                std::size_t colon = value.find(':');
                // F30000:1001 gives 30000 and 1001, about 29.97 frames per second. A malformed
                // rate does not reject the file: both parts become 0 and framesPerSecond() returns
                // its fallback.
                if (colon == std::string_view::npos || !parseInt(value.substr(0, colon), rateNumerator_) ||
                    !parseInt(value.substr(colon + 1), rateDenominator_)) {
                    rateNumerator_ = rateDenominator_ = 0;
                }
                break;
            }
            case 'C':
                // Every 4:2:0 chroma siting has the same plane layout; other subsamplings and
                // deeper samples do not.
                if (value != "420" && value != "420jpeg" && value != "420mpeg2" && value != "420paldv") {
                    error_ = "unsupported colour space C" + std::string(value) + " (only 8-bit 4:2:0)";
                    return false;
                }
                break;
            default:  // interlacing, aspect, comments: nothing to do with the planes
                break;
        }
    }
    // Still true only when the header line was empty, since the loop then never ran.
    if (first) {
        error_ = "not a YUV4MPEG2 file";
        return false;
    }
    // Also catches a W or H token that was absent or failed to parse, as both leave 0. The upper
    // limit keeps the plane sizes computed from these values small enough for size_t.
    if (width_ <= 0 || height_ <= 0 || width_ > 16384 || height_ > 16384) {
        error_ = "missing or invalid frame size";
        return false;
    }
    return true;
}

double Y4mReader::framesPerSecond(double fallback) const {
    if (rateNumerator_ <= 0 || rateDenominator_ <= 0) return fallback;
    return static_cast<double>(rateNumerator_) / rateDenominator_;
}

std::size_t Y4mReader::chromaPlaneSize() const {
    // Rounds up so that an odd last column or row keeps its chroma: 5x3 gives 3 * 2 = 6 bytes per
    // plane.
    return static_cast<std::size_t>((width_ + 1) / 2) * static_cast<std::size_t>((height_ + 1) / 2);
}

bool Y4mReader::readFrame(std::span<std::uint8_t> luma, std::span<std::uint8_t> chroma) {
    // Buffers that are too small are refused before anything is read, so the file position stays
    // on the same frame and error_ stays empty.
    if (!ok() || luma.size() < lumaSize() || chroma.size() < 2 * chromaPlaneSize()) return false;
    std::string line;
    if (!readLine(file_.get(), line)) return false;  // the end of the stream
    // Tests the prefix only, because a FRAME line may carry parameters after the word; they are
    // ignored.
    if (line.rfind("FRAME", 0) != 0) {
        error_ = "damaged frame header";
        return false;
    }
    if (std::fread(luma.data(), 1, lumaSize(), file_.get()) != lumaSize() ||
        std::fread(chroma.data(), 1, 2 * chromaPlaneSize(), file_.get()) != 2 * chromaPlaneSize()) {
        error_ = "truncated frame";
        return false;
    }
    return true;
}

bool Y4mReader::rewind() {
    return ok() && std::fseek(file_.get(), firstFrameOffset_, SEEK_SET) == 0;
}

}  // namespace ky::demo
