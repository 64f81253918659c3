/*
 * Reads and writes a settings store kept as one JSON file. A read opens the file, checks its kind
 * and size, reads a bounded amount and parses it; a failure at any step gives an empty version.
 * For a write, the caller holds SettingsStoreLock while settingsStoreText turns a version into
 * text that fits the bound and replaceSettingsStore puts it in place. The rename at the end swaps
 * the whole file at once, so readers need no lock.
 */
#include "RURedOvarazEda/Platform/Linux/KYSettingsStoreFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "RURedOvarazEda/Core/KYJson.h"
#include "RURedOvarazEda/Platform/KYLog.h"

namespace ky {

namespace {

// A file with any other format number is rejected by parseSettingsVersion, so raising this makes
// existing stores read as empty.
constexpr int kFormat = 1;

// One write may take only part of the text, so this goes on from where the last one stopped.
bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

Value fileRoot(const SettingsVersion& version) {
    Value root(Value::Dictionary{});
    root.set("format", kFormat);
    root.set("id", version.id);
    root.set("seq", version.seq);
    root.set("values", version.values);
    root.set("changes", version.changes);
    return root;
}

}  // namespace

SettingsChange settingsChangeAt(const Value& entry) {
    const Value::Array& fields = entry.arrayValue();
    if (fields.size() != 3) return {};
    return {fields[0].integerValue(), fields[1].stringValue(), fields[2]};
}

// Only the format and the values dictionary decide whether the text is a store; id, seq and
// changes are taken without a check of their kind.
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

SettingsStoreReader::SettingsStoreReader(const std::string& folder)
    : path_(folder + "/" + kSettingsStoreName) {}

SettingsVersion SettingsStoreReader::read() {
    // O_NONBLOCK: a FIFO planted under the name must not hold the reader.
    int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // No store has been written yet: an ordinary state, so nothing is logged.
        if (errno == ENOENT) return {};
        return readAsEmpty(std::string("cannot be opened: ") + std::strerror(errno));
    }
    // Checked on the open descriptor, not the path, so the file examined is the one read even if a
    // writer renames another over it meanwhile.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return readAsEmpty("is not a plain file");
    }
    std::string text;
    int readError = 0;
    bool tooLarge = static_cast<std::uint64_t>(st.st_size) > kMaxSettingsFileBytes;
    if (!tooLarge) {
        // One byte past the bound, so that a file grown since fstat shows as too large.
        text.resize(kMaxSettingsFileBytes + 1);
        std::size_t got = 0;
        while (got < text.size()) {
            ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) readError = errno;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
        tooLarge = got > kMaxSettingsFileBytes;
    }
    close(fd);
    if (tooLarge) return readAsEmpty("is larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes");
    if (readError) return readAsEmpty(std::string("cannot be read: ") + std::strerror(readError));
    std::optional<SettingsVersion> version = parseSettingsVersion(text);
    if (!version) return readAsEmpty("is not a settings store");
    return *std::move(version);
}

SettingsVersion SettingsStoreReader::readAsEmpty(const std::string& why) {
    // The exchange lets one thread alone see false, so concurrent failing reads log a single line.
    if (!complained_.exchange(true))
        KYLog("Shared settings file %@ %@; it reads as empty until a write replaces it", path_, why);
    return {};
}

// Measures the bare file and each entry once, then subtracts from the oldest on instead of
// serializing again per drop. With a bare file of 65000 bytes and entries of 400, 300 and 200, the
// size is 65000 + 400 + 301 + 201 = 65902; dropping the first takes off 401 with its comma, and
// 65501 fits within 65536.
std::optional<std::string> settingsStoreText(SettingsVersion version) {
    Value::Array changes = std::move(version.changes);
    version.changes.clear();
    // Compact JSON: the journal adds each entry's own text to the bare file, with a comma between two.
    std::size_t size = toJson(fileRoot(version)).size();
    std::vector<std::size_t> entrySizes;
    entrySizes.reserve(changes.size());
    for (const Value& entry : changes) {
        entrySizes.push_back(toJson(entry).size());
        size += entrySizes.back() + (entrySizes.size() > 1 ? 1 : 0);
    }
    std::size_t dropped = 0;
    for (; size > kMaxSettingsFileBytes && dropped < changes.size(); ++dropped)
        size -= entrySizes[dropped] + (dropped + 1 < changes.size() ? 1 : 0);
    // Every entry is gone by now, so the values themselves are too large.
    if (size > kMaxSettingsFileBytes) return std::nullopt;
    changes.erase(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(dropped));
    version.changes = std::move(changes);
    return toJson(fileRoot(version));
}

// The temporary name is fixed, so two writers without the lock would overwrite each other's text.
// It lies in the same folder because rename cannot cross file systems.
bool replaceSettingsStore(const std::string& folder, const std::string& text) {
    std::string path = folder + "/" + kSettingsStoreName;
    std::string temporary = path + ".tmp";
    // O_TRUNC empties a temporary file left by an interrupted write. The mode given here applies
    // only to a new file, hence the fchmod below.
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // fsync before the rename: after a power loss the name never points at a file whose bytes are missing.
    bool ok = fchmod(fd, 0600) == 0 && writeAll(fd, text) && fsync(fd) == 0;
    // close comes first in the condition so that it runs even after a failed step.
    ok = close(fd) == 0 && ok;
    return ok && rename(temporary.c_str(), path.c_str()) == 0;
}

SettingsStoreLock::SettingsStoreLock(const std::string& folder)
    : fd_(open((folder + "/settings.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0) return;
    fchmod(fd_, 0600);  // the umask may have taken the user's own access when it was made
    // Blocks until the current holder lets go. An interrupted wait is repeated; after any other
    // error held() is false.
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        close(fd_);
        fd_ = -1;
        return;
    }
}

// Closing the descriptor releases the flock; the lock file itself stays for the next writer.
SettingsStoreLock::~SettingsStoreLock() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace ky
