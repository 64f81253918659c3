#pragma once
// ky::UserRuntimeFolder: the per-user private folder under which the notification endpoints and the
// app groups' settings live, and the one gate through which an app group name reaches the file system.
// Any thread.
//
//   <base>/                  0700  $XDG_RUNTIME_DIR/RURedOvarazEda, else /tmp/RURedOvarazEda-<uid>
//     notify/                0700  one endpoint socket per observing process
//     groups/<app group>/    0700  that group's settings files (0600)

#include <optional>
#include <string>
#include <string_view>

namespace ky {

class UserRuntimeFolder {
public:
    /// The base folder's path (not created here): under $XDG_RUNTIME_DIR when it names an absolute
    /// folder of this user's that nobody else may enter, else a per-user folder in /tmp.
    static std::string defaultPath();

    /// Makes `path` a private folder: creates it 0700 if missing (its parent must exist), or accepts an
    /// existing real folder (not a symbolic link) owned by this user, whose mode it sets to 0700.
    /// False, with the reason logged, for anything else.
    static bool makePrivateFolder(const std::string& path);

    /// `base`/groups/<name>, made private along the way; nothing when the name is refused or a folder
    /// cannot be made.
    static std::optional<std::string> appGroupFolder(const std::string& base, std::string_view appGroup);

    /// The folder name of an app group: the name itself when it is plain, 1 to 128 bytes of letters,
    /// digits, '.', '_' and '-', starting with a letter or digit; nothing for any other name (so no '/',
    /// no "..", no hidden or empty name, no control bytes).
    static std::optional<std::string> appGroupFolderName(std::string_view appGroup);
};

}  // namespace ky
