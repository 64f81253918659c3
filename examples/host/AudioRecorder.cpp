#include "AudioRecorder.h"

#include <algorithm>
#include <filesystem>

#include "Host/KYScreenShareHost.h"

namespace ky::demo {

AudioRecorder::AudioRecorder(std::string path) : path_(std::move(path)) {}

void AudioRecorder::step(KYScreenShareHost& host, double nowSeconds) {
    if (failed_) return;
    if (!formatKnown_) {
        // Once audio has been stored, even a pull of nothing reports its format.
        std::uint8_t scratch = 0;
        std::uint8_t* none = &scratch;
        std::int32_t rate = 0, channels = 0;
        host.pullAudioData(&none, 0, &rate, &channels);
        if (rate <= 0 || channels <= 0) return;
        if (rate > 384000 || channels > 8) {
            failed_ = true;
            return;
        }
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        file_.reset(sf_open(path_.c_str(), SFM_WRITE, &info));
        if (!file_) {
            failed_ = true;
            return;
        }
        formatKnown_ = true;
        sampleRate_ = rate;
        channels_ = channels;
        startAt_ = nowSeconds + kPlayoutDelaySeconds;
        block_.resize(static_cast<std::size_t>(rate / 100) * static_cast<std::size_t>(channels) * 2);
        return;
    }
    // Pull n is due n x 10 ms after the start: the schedule stays on the clock whatever the loop's delays.
    while (!failed_ && startAt_ + static_cast<double>(pulls_) * kPullSeconds <= nowSeconds) pull(host);
}

void AudioRecorder::pull(KYScreenShareHost& host) {
    // What a short pull leaves untouched stays zero: silence.
    std::fill(block_.begin(), block_.end(), 0);
    std::uint8_t* data = block_.data();
    std::int32_t rate = 0, channels = 0;
    const bool full = host.pullAudioData(&data, static_cast<std::int32_t>(block_.size()), &rate, &channels);
    ++pulls_;
    if (full)
        bytesPulled_ += block_.size();
    else
        ++shortPulls_;
    if (full && (rate != sampleRate_ || channels != channels_)) ++formatChanges_;
    const sf_count_t frames = sampleRate_ / 100;
    if (sf_writef_short(file_.get(), reinterpret_cast<const short*>(block_.data()), frames) != frames)
        failed_ = true;
    else
        framesWritten_ += static_cast<std::uint64_t>(frames);
}

bool AudioRecorder::close() {
    if (file_ && sf_close(file_.release()) != 0) failed_ = true;
    return !failed_;
}

double AudioRecorder::secondsWritten() const {
    return sampleRate_ > 0 ? static_cast<double>(framesWritten_) / sampleRate_ : 0;
}

std::optional<double> AudioRecorder::startedAt() const {
    return formatKnown_ ? std::optional<double>(startAt_) : std::nullopt;
}

nlohmann::json AudioRecorder::stats() const {
    return {{"audioFile", formatKnown_ ? nlohmann::json(std::filesystem::path(path_).filename().string())
                                       : nlohmann::json()},
            {"audioSampleRate", sampleRate_},
            {"audioChannels", channels_},
            {"audioSecondsWritten", secondsWritten()},
            {"audioPulls", pulls_},
            {"audioPullsShort", shortPulls_},
            {"audioBytesPulledInFullPulls", bytesPulled_},
            {"audioFormatChanges", formatChanges_},
            {"audioWriteFailed", failed_}};
}

}  // namespace ky::demo
