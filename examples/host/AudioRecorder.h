#pragma once
// AudioRecorder: the host's media engine. Every 10 ms it pulls 10 ms of audio from the host, starting
// about 60 ms after the first audio arrived (its playout buffer), writes it to a WAV file, and fills
// what a short pull did not deliver with silence, so the file keeps real time. A late tick makes up the
// pulls it missed, so a stalled loop does not shorten the file either.
// Each format the stream changes to starts the next file (audio.wav, audio-2.wav, ...), up to kMaxFiles;
// changes after that are counted, not written. A format no WAV file here holds (see kMaxSampleRate and
// kMaxChannels) is skipped and counted: its bytes are drained from the host and the file goes on with
// silence. Once a write error ends the recording (its own or another file's; see WriteErrors), the pulls
// go on as a media engine's would, their audio counted as not written. The main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "WavWriter.h"
#include "WriteErrors.h"

class KYScreenShareHost;

namespace ky::demo {

class AudioRecorder {
public:
    static constexpr double kPlayoutDelaySeconds = 0.060;
    static constexpr double kPullSeconds = 0.010;
    static constexpr std::size_t kMaxFiles = 16;
    // Beyond these a 10 ms block would be megabytes, and no player takes the file.
    static constexpr std::int32_t kMaxSampleRate = 384000;
    static constexpr std::int32_t kMaxChannels = 8;

    /// The first file's path; later ones are numbered beside it ("audio-2.wav"). Write errors go to
    /// `errors`.
    AudioRecorder(std::string path, std::shared_ptr<WriteErrors> errors);

    /// A tick at `nowSeconds` on the media clock: every pull due by then.
    void step(KYScreenShareHost& host, double nowSeconds);
    /// Closes the WAV file.
    void close();

    double secondsWritten() const;
    /// Media clock seconds of the first pull, once the format is known.
    std::optional<double> startedAt() const;
    nlohmann::json stats() const;

private:
    struct Format {
        std::int32_t sampleRate = 0;
        std::int32_t channels = 0;
        bool operator==(const Format&) const = default;
        bool writable() const;
    };
    /// The format of what the host holds; `assumed` when it holds nothing any more.
    static Format heldFormat(KYScreenShareHost& host, Format assumed);
    void pull(KYScreenShareHost& host);
    /// Takes a format the host changed to; false when its audio is not to be written.
    bool takeFormat(KYScreenShareHost& host, Format format);
    /// Starts writing `format` to the next file, unless the recording has ended.
    void openFile(Format format);
    void closeFile();
    void writeBlock();
    /// The current file could not be written: noted, and no more of it.
    void fail(const std::string& reason);
    void drain(KYScreenShareHost& host);

    const std::string path_;
    const std::shared_ptr<WriteErrors> errors_;
    std::optional<WavWriter> writer_;  // while the current format's audio is written
    std::string writerPath_;           // the current file's
    std::vector<std::string> files_;
    bool writeFailed_ = false;
    bool started_ = false;
    double startAt_ = 0;
    Format format_;                   // the current file's
    std::optional<Format> skipping_;  // the unwritable or unrecorded format the host holds now
    std::vector<std::uint8_t> block_;
    std::vector<std::uint8_t> drained_;
    double secondsWritten_ = 0;
    double secondsNotWritten_ = 0;
    std::uint64_t pulls_ = 0;
    std::uint64_t bytesPulled_ = 0;
    std::uint64_t formatChanges_ = 0;
    std::uint64_t formatChangesNotWritten_ = 0;
    std::uint64_t formatsSkipped_ = 0;
};

}  // namespace ky::demo
