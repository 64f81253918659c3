/*
 * Records a host's stored audio as WAV files, paced by the caller's clock. Once a writable format
 * is held, step() runs pull() for each 10 ms block due. pull() lets takeFormat() decide whether
 * the held audio goes to the current file, a new one or nowhere, then fills block_ and passes it
 * to writeBlock(). format_ and block_ outlive writer_, so after an error the pulls keep their size
 * and timing.
 */
#include "AudioRecorder.h"

#include <algorithm>
#include <filesystem>

#include "RURedOvarazEda/Host/KYScreenShareHost.h"

namespace ky::demo {

namespace {
// Bytes taken per pull while draining a skipped format; the host's store never holds more than 16 of them.
constexpr std::size_t kDrainBytes = 64 * 1024;
// One more than the 16 full pulls the store can hold, so the last one comes back short and ends
// the drain.
constexpr int kMaxDrainPulls = 17;
}  // namespace

bool AudioRecorder::Format::writable() const {
    return sampleRate > 0 && sampleRate <= kMaxSampleRate && channels > 0 && channels <= kMaxChannels;
}

AudioRecorder::AudioRecorder(std::string path, std::shared_ptr<WriteErrors> errors)
    : path_(std::move(path)), errors_(std::move(errors)) {}

// `assumed` is a copy whose fields serve as the out-parameters. step() passes zeros, so an
// unchanged result means no audio yet; pull() passes format_, so an empty store counts as no
// change.
AudioRecorder::Format AudioRecorder::heldFormat(KYScreenShareHost& host, Format assumed) {
    // Once audio has been stored, even a pull of nothing reports its format; without a store the
    // values passed in stay.
    std::uint8_t scratch = 0;
    std::uint8_t* none = &scratch;
    host.pullAudioData(&none, 0, &assumed.sampleRate, &assumed.channels);
    return assumed;
}

void AudioRecorder::step(KYScreenShareHost& host, double nowSeconds) {
    if (!started_) {
        const Format format = heldFormat(host, {});
        if (format == Format{} || !takeFormat(host, format)) return;
        started_ = true;
        // Started at 2.000, the first pull is due at 2.060; a tick at 2.085 then makes three, for
        // 2.060, 2.070 and 2.080.
        startAt_ = nowSeconds + kPlayoutDelaySeconds;
        return;
    }
    // Pull n is due n x 10 ms after the start: the schedule stays on the clock whatever the loop's delays.
    while (startAt_ + static_cast<double>(pulls_) * kPullSeconds <= nowSeconds) pull(host);
}

bool AudioRecorder::takeFormat(KYScreenShareHost& host, Format format) {
    // A skipped format is remembered, so it is counted once, not at every pull. Going back to
    // format_ clears it and continues the same file.
    if (skipping_ == format) {
        drain(host);
        return false;
    }
    if (format == format_) {
        skipping_.reset();
        return true;
    }
    skipping_ = format;
    if (!format.writable()) {
        ++formatsSkipped_;
    } else if (files_.size() >= kMaxFiles) {
        ++formatChanges_;
        ++formatChangesNotWritten_;
    } else {
        if (!files_.empty()) ++formatChanges_;
        skipping_.reset();
        openFile(format);
        return true;
    }
    drain(host);
    return false;
}

void AudioRecorder::openFile(Format format) {
    // Comes before writerPath_ changes, so that an error in closing is noted under the old file's
    // path.
    closeFile();
    format_ = format;
    // 16-bit samples: 48000 Hz stereo gives 480 x 2 x 2 = 1920 bytes.
    block_.resize(static_cast<std::size_t>(format.sampleRate / 100) *
                  static_cast<std::size_t>(format.channels) * 2);
    if (errors_->any()) return;
    const std::filesystem::path first(path_);
    const std::string name =
        files_.empty()
            ? first.filename().string()
            : first.stem().string() + "-" + std::to_string(files_.size() + 1) + first.extension().string();
    writerPath_ = (first.parent_path() / name).string();
    writer_.emplace(writerPath_, format.sampleRate, format.channels);
    if (!writer_->ok()) {
        fail(writer_->error());
        return;
    }
    files_.push_back(name);
}

void AudioRecorder::closeFile() {
    if (writer_ && writer_->ok() && !writer_->close()) fail(writer_->error());
    writer_.reset();
}

void AudioRecorder::fail(const std::string& reason) {
    // Noted before the reset, since `reason` comes from the writer and may refer into it.
    errors_->note(writerPath_, reason);
    writeFailed_ = true;
    writer_.reset();
}

void AudioRecorder::drain(KYScreenShareHost& host) {
    drained_.resize(kDrainBytes);
    for (int i = 0; i < kMaxDrainPulls; ++i) {
        std::uint8_t* data = drained_.data();
        if (!host.pullAudioData(&data, static_cast<std::int32_t>(drained_.size()), nullptr, nullptr)) break;
    }
}

void AudioRecorder::pull(KYScreenShareHost& host) {
    ++pulls_;
    // Comes before block_ is cleared and its size read, because a new format resizes it.
    const bool wanted = takeFormat(host, heldFormat(host, format_));
    // What a short pull leaves untouched stays zero: silence.
    std::fill(block_.begin(), block_.end(), 0);
    if (wanted) {
        std::uint8_t* data = block_.data();
        Format pulled = format_;
        const bool full = host.pullAudioData(&data, static_cast<std::int32_t>(block_.size()),
                                             &pulled.sampleRate, &pulled.channels);
        if (pulled != format_)
            std::fill(block_.begin(), block_.end(), 0);  // a format that came in between: not these bytes
        else if (full)
            bytesPulled_ += block_.size();
    }
    writeBlock();
}

void AudioRecorder::writeBlock() {
    const sf_count_t frames = format_.sampleRate / 100;
    const double seconds = static_cast<double>(frames) / format_.sampleRate;
    // Another file's write error ended the recording: this file ends here too, whole.
    if (errors_->any()) closeFile();
    // Without a writer the block only counts as not written.
    if (writer_ && writer_->write(reinterpret_cast<const short*>(block_.data()), frames)) {
        secondsWritten_ += seconds;
        return;
    }
    if (writer_) fail(writer_->error());
    secondsNotWritten_ += seconds;
}

void AudioRecorder::close() {
    closeFile();
}

double AudioRecorder::secondsWritten() const {
    return secondsWritten_;
}

std::optional<double> AudioRecorder::startedAt() const {
    // startAt_ is 0 until the start, so the flag decides.
    return started_ ? std::optional<double>(startAt_) : std::nullopt;
}

nlohmann::json AudioRecorder::stats() const {
    // Null until a file has been opened; the rate and channels below are never a skipped format's.
    return {{"audioFile", files_.empty() ? nlohmann::json() : nlohmann::json(files_.front())},
            {"audioFiles", files_},
            {"audioSampleRate", format_.sampleRate},
            {"audioChannels", format_.channels},
            {"audioSecondsWritten", secondsWritten()},
            {"audioSecondsNotWritten", secondsNotWritten_},
            {"audioPulls", pulls_},
            {"audioBytesPulledInFullPulls", bytesPulled_},
            {"audioFormatChanges", formatChanges_},
            {"audioFormatChangesNotWritten", formatChangesNotWritten_},
            {"audioFormatsSkipped", formatsSkipped_},
            {"audioWriteFailed", writeFailed_}};
}

}  // namespace ky::demo
