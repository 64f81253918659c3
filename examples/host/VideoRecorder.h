#pragma once
// VideoRecorder: what the host does with each video message: writes its pixels to a Y4M file (a new
// numbered file when the frame size changes, up to kMaxFiles; frames of another size after that are
// counted, not written), checks the pattern's frame index for order and loss, and keeps the last frame
// for a PNG. How many frames came and how late is the library's to count (KYScreenShareHost::statistics).
// Once a write error ends the recording (its own or another file's; see WriteErrors), frames are counted
// as not written and no PNG is made.
// Messages arrive on the library's socket queue, close() and the readers run on the main thread: all
// under one lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "RURedOvarazEda/Core/KYData.h"
#include "RURedOvarazEda/Core/KYValue.h"
#include "WriteErrors.h"
#include "common/Y4mWriter.h"

namespace ky::demo {

class VideoRecorder {
public:
    /// Y4M files per run at the most: video.y4m, video-2.y4m ... video-16.y4m.
    static constexpr std::size_t kMaxFiles = 16;

    /// Files go to `directory`, their headers say `framesPerSecond`; write errors go to `errors`.
    VideoRecorder(std::string directory, int framesPerSecond, std::shared_ptr<WriteErrors> errors);

    /// One video message: the header entries with the payload under "data"; `nowMs` is the media clock
    /// at delivery, in milliseconds.
    void onFrame(const Value& message, double nowMs);
    /// Closes the video file and writes the last frame as last-frame.png; later frames are ignored.
    void close();

    struct Progress {
        std::uint64_t missing = 0;
        std::uint64_t outOfOrder = 0;
        std::optional<double> firstFrameAt;      // media clock seconds of the first message's delivery
        std::optional<std::uint32_t> lastIndex;  // the pattern's, of the newest frame that carried one
        double lastIndexAt = 0;                  // media clock seconds of that frame's delivery
    };
    Progress progress() const;
    nlohmann::json stats() const;

private:
    void checkIndex(std::uint32_t index);
    /// Writes the frame to the file of its size; false when it was not written.
    bool record(const Data& pixels, int width, int height, bool sizeChanged);
    bool openFile(int width, int height);
    void closeFile();
    /// The file `name` could not be written: noted, and the recording ends.
    void fail(const std::string& name, const std::string& reason);

    const std::string directory_;
    const int framesPerSecond_;
    const std::shared_ptr<WriteErrors> errors_;
    mutable std::mutex mutex_;
    bool closed_ = false;
    bool writeFailed_ = false;
    bool lastFrameWritten_ = false;
    std::optional<Y4mWriter> writer_;
    std::vector<std::string> files_;
    Progress progress_;
    std::uint64_t framesWithoutPixels_ = 0;
    std::uint64_t framesMalformed_ = 0;
    std::uint64_t framesWithoutIndex_ = 0;
    std::uint64_t sizeChangesNotWritten_ = 0;
    std::uint64_t framesNotWritten_ = 0;
    int previousWidth_ = 0, previousHeight_ = 0;
    std::optional<std::uint32_t> firstIndex_, lastIndex_;
    Data lastFrame_;
    int lastWidth_ = 0, lastHeight_ = 0;
};

}  // namespace ky::demo
