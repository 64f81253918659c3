/*
 * Stores a settings version as one JSON object and reads it back. A writer takes SettingsStoreLock
 * and passes a complete version to replaceSettingsStore, which writes a temporary file and renames
 * it over the store, so a reader opens either the old file or the new one, not a mixture. Parsing
 * insists on the format number and a dictionary of values before it takes the other fields.
 */
#include "RURedOvarazEda/Platform/Linux/KYSettingsStoreFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "RURedOvarazEda/Core/KYJson.h"
#include "RURedOvarazEda/Platform/KYLog.h"

namespace ky {

namespace {

constexpr int kFormat = 1;

// Gives nothing only when the file cannot be opened; an empty file gives an empty string. The size
// from fstat merely sets the reservation, and the loop reads on until read returns no more.
std::optional<std::string> readWhole(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
    std::array<char, 16384> chunk;
    for (;;) {
        ssize_t n = read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    // One write may take only part of the text: if 4096 of 10000 bytes go out, the next starts at
    // offset 4096.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

SettingsChange settingsChangeAt(const Value& entry) {
    const Value::Array& fields = entry.arrayValue();
    if (fields.size() != 3) return {};
    return {fields[0].integerValue(), fields[1].stringValue(), fields[2]};
}

std::optional<SettingsVersion> parseSettingsVersion(std::string_view text) {
    std::optional<Value> root = parseJson(text);
    if (!root || !root->isDictionary() || (*root)["format"].integerValue() != kFormat ||
        !(*root)["values"].isDictionary())
        return std::nullopt;
    SettingsVersion version;
    version.id = (*root)["id"].stringValue();
    version.seq = (*root)["seq"].integerValue();
    version.values = (*root)["values"].dictionaryValue();
    version.changes = (*root)["changes"].arrayValue();
    return version;
}

SettingsVersion readSettingsVersion(const std::string& path) {
    std::optional<std::string> text = readWhole(path);
    // A file that cannot be opened gives an empty version without a log line; only text that does
    // not parse is logged.
    if (!text) return {};
    std::optional<SettingsVersion> version = parseSettingsVersion(*text);
    if (version) return *std::move(version);
    KYLog("Shared settings file %@ is unreadable; it reads as empty", path);
    return {};
}

bool replaceSettingsStore(const std::string& folder, const SettingsVersion& version) {
    Value root(Value::Dictionary{});
    root.set("format", kFormat);
    root.set("id", version.id);
    root.set("seq", version.seq);
    root.set("values", version.values);
    root.set("changes", version.changes);
    std::string path = folder + "/" + kSettingsStoreName;
    // The temporary name is fixed, so two writers at once would write into the same file; the lock
    // prevents that. O_TRUNC clears what an interrupted write left behind.
    std::string temporary = path + ".tmp";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // fsync before the rename: after a power loss the name never points at a file whose bytes are missing.
    bool ok = fchmod(fd, 0600) == 0 && writeAll(fd, toJson(root)) && fsync(fd) == 0;
    // close comes first in the expression so that it runs even after an earlier step has failed.
    ok = close(fd) == 0 && ok;
    return ok && rename(temporary.c_str(), path.c_str()) == 0;
}

// The lock needs a file that stays put: settings.json is replaced by each rename, and a flock on
// it would stay with the old file. The constructor blocks until the lock is had; on an error other
// than EINTR, held() is false.
SettingsStoreLock::SettingsStoreLock(const std::string& folder)
    : fd_(open((folder + "/settings.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0) return;
    fchmod(fd_, 0600);  // the umask may have taken the user's own access when it was made
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        close(fd_);
        fd_ = -1;
        return;
    }
}

SettingsStoreLock::~SettingsStoreLock() {
    // Closing the descriptor releases the flock. The lock file remains, so later writers lock the
    // same one.
    if (fd_ >= 0) close(fd_);
}

}  // namespace ky
