#pragma once
// AudioRecorder: the host's media engine. Every 10 ms it pulls 10 ms of audio from the host, starting
// about 60 ms after the first audio arrived (its playout buffer), writes it to a WAV file, and fills
// what a short pull did not deliver with silence, so the file keeps real time. A late tick makes up the
// pulls it missed, so a stalled loop does not shorten the file either. The main thread only.

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class KYScreenShareHost;

namespace ky::demo {

class AudioRecorder {
public:
    static constexpr double kPlayoutDelaySeconds = 0.060;
    static constexpr double kPullSeconds = 0.010;

    explicit AudioRecorder(std::string path);

    /// A tick at `nowSeconds` on the media clock: every pull due by then.
    void step(KYScreenShareHost& host, double nowSeconds);
    /// Closes the WAV file; false when it could not be written.
    bool close();

    double secondsWritten() const;
    /// Media clock seconds of the first pull, once the format is known.
    std::optional<double> startedAt() const;
    nlohmann::json stats() const;

private:
    struct FileCloser {
        void operator()(SNDFILE* f) const { sf_close(f); }
    };
    void pull(KYScreenShareHost& host);

    const std::string path_;
    std::unique_ptr<SNDFILE, FileCloser> file_;
    bool failed_ = false;
    bool formatKnown_ = false;
    double startAt_ = 0;
    std::int32_t sampleRate_ = 0;
    std::int32_t channels_ = 0;
    std::vector<std::uint8_t> block_;
    std::uint64_t framesWritten_ = 0;
    std::uint64_t pulls_ = 0;
    std::uint64_t shortPulls_ = 0;
    std::uint64_t bytesPulled_ = 0;
    std::uint64_t formatChanges_ = 0;
};

}  // namespace ky::demo
