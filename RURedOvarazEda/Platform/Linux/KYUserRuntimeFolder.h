#pragma once
// ky::UserRuntimeFolder: the per-user private folder under which the notification endpoints and the
// app groups' settings live, and the one gate through which an app group name reaches the file system.
// Any thread.
//
//   <base>/                  0700  $XDG_RUNTIME_DIR/RURedOvarazEda, else <cache>/RURedOvarazEda
//     notify/                0700  one endpoint socket per observing process
//     groups/<app group>/    0700  that group's settings files (0600)
//
// <cache> is the user's cache folder: $XDG_CACHE_HOME, else <home>/.cache. It lies in the user's own
// home, never in a shared folder where another user could make the base first and so block sharing.

#include <optional>
#include <string>
#include <string_view>

namespace ky {

class UserRuntimeFolder {
public:
    /// The base folder's path (not created here): under $XDG_RUNTIME_DIR when it names an absolute
    /// folder of this user's that nobody else may enter, else under the cache folder: $XDG_CACHE_HOME
    /// when absolute, else <home>/.cache, home being $HOME when absolute, else this user's entry in the
    /// password database.
    static std::string defaultPath();

    /// Makes `path` a private folder: creates it 0700 if missing (its parent must exist), or accepts an
    /// existing real folder (not a symbolic link) owned by this user, whose mode it sets to 0700.
    /// False, with the reason logged, for anything else.
    static bool makePrivateFolder(const std::string& path);

    /// Makes `base` private as makePrivateFolder does, first making its missing parents 0700 (the cache
    /// folder may not exist yet). False, with the reason logged, when a folder cannot be made.
    static bool makeBaseFolder(const std::string& base);

    /// `base`/groups/<name>, made private along the way (the base as makeBaseFolder does); nothing when
    /// the name is refused or a folder cannot be made, and then `refusedFolder`, if given, is set to the
    /// folder that could not be made (left as it was for a refused name).
    static std::optional<std::string> appGroupFolder(const std::string& base, std::string_view appGroup,
                                                     std::string* refusedFolder = nullptr);

    /// The folder name of an app group: the name itself when it is plain, 1 to 128 bytes of letters,
    /// digits, '.', '_' and '-', starting with a letter or digit; nothing for any other name (so no '/',
    /// no "..", no hidden or empty name, no control bytes).
    static std::optional<std::string> appGroupFolderName(std::string_view appGroup);
};

}  // namespace ky
