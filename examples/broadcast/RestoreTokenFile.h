#pragma once
// RestoreTokenFile: where ky-broadcast keeps the ScreenCast portal's restore token between runs, so the
// desktop does not ask the user again: one line in the user's state folder ($XDG_STATE_HOME, else
// ~/.local/state), ky-broadcast/portal-restore-token, readable by the user only.

#include <string>

namespace ky::demo {

class RestoreTokenFile {
public:
    /// The file in the user's state folder; empty when neither XDG_STATE_HOME nor HOME is set.
    static std::string defaultPath();

    explicit RestoreTokenFile(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }
    /// The kept token; empty when there is none.
    std::string read() const;
    /// Replaces the kept token (an empty one removes it); false with `error` set when it cannot be written.
    bool keep(const std::string& token, std::string& error) const;

private:
    std::string path_;
};

}  // namespace ky::demo
