#pragma once
// WriteErrors: the output files ky-host could not write and why, in the order it met them. Each one is
// said on stderr as it is noted ("ky-host: cannot write out/video.y4m: No space left on device"), while
// the run goes on. The first one ends the recording: the recorders write no more, so the room a cut-off
// frame freed on a full disk is left for stats.json. Any thread.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ky::demo {

class WriteErrors {
public:
    /// `path` could not be written, for `reason` (the system's words).
    void note(const std::string& path, const std::string& reason);
    /// True once one was noted.
    bool any() const { return any_.load(); }
    /// [{"file": its name in the output folder, "error": the reason}, ...]
    nlohmann::json list() const;

private:
    struct Entry {
        std::string file;
        std::string reason;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::atomic<bool> any_{false};
};

}  // namespace ky::demo
