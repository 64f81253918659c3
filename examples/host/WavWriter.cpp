#include "WavWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/WriteAll.h"

namespace ky::demo {

namespace {
// libsndfile words a system error as "System error : <reason>."; the reason alone, as the other files
// give theirs, comes from errno, which it leaves as the failed call set it.
std::string reasonOf(SNDFILE* file, int savedErrno) {
    return sf_error(file) == SF_ERR_SYSTEM && savedErrno != 0 ? systemError(savedErrno) : sf_strerror(file);
}
}  // namespace

WavWriter::WavWriter(const std::string& path, int sampleRate, int channels)
    : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)), frameBytes_(2 * channels) {
    if (fd_ < 0) {
        error_ = systemError(errno);
        return;
    }
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // The descriptor stays ours to close, and to cut back after a failed write.
    errno = 0;
    file_ = sf_open_fd(fd_, SFM_WRITE, &info, SF_FALSE);
    if (!file_) {
        error_ = reasonOf(nullptr, errno);
        end();
        return;
    }
    // libsndfile writes the header as it opens the file: the frames come after it.
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        error_ = systemError(errno);
        end();
        return;
    }
    dataOffset_ = st.st_size;
}

WavWriter::~WavWriter() {
    end();
}

bool WavWriter::write(const short* samples, sf_count_t frames) {
    if (!ok()) return false;
    errno = 0;
    const sf_count_t written = sf_writef_short(file_, samples, frames);
    const int savedErrno = errno;
    if (written > 0) frames_ += written;
    if (written == frames) return true;
    error_ = reasonOf(file_, savedErrno);
    // Part of a frame may have gone in after the last whole one; the header that closing writes counts
    // the file's bytes, so they go first.
    if (::ftruncate(fd_, dataOffset_ + frames_ * frameBytes_) != 0)
        error_ += ", and cutting off the partial frame failed: " + systemError(errno);
    end();
    return false;
}

bool WavWriter::close() {
    if (!ok()) return false;
    end();
    return error_.empty();
}

void WavWriter::end() {
    if (file_) {
        if (const int code = sf_close(file_); code != 0 && error_.empty()) error_ = sf_error_number(code);
        file_ = nullptr;
    }
    if (fd_ >= 0) {
        if (::close(fd_) != 0 && error_.empty()) error_ = systemError(errno);
        fd_ = -1;
    }
}

}  // namespace ky::demo
