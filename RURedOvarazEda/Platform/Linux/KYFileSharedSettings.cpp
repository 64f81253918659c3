#include "Platform/Linux/KYFileSharedSettings.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "Core/KYJson.h"
#include "Platform/KYLog.h"

namespace ky {

namespace {

constexpr const char* kStoreName = "settings.json";
constexpr int kFormat = 1;
// Enough for an observer that falls behind by a burst; one further behind sees each key's latest value.
constexpr std::size_t kJournalLength = 64;
// The file wraps a value in three more levels, and the JSON reader takes 64 at most.
constexpr int kMaxValueDepth = 48;
constexpr std::string_view kDataKey = "$data";

// ---- Values in the file ----

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string toBase64(const Data& data) {
    const std::uint8_t* p = data.bytes();
    std::size_t n = data.size();
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    for (std::size_t i = 0; i < n; i += 3) {
        std::uint32_t chunk = std::uint32_t{p[i]} << 16;
        if (i + 1 < n) chunk |= std::uint32_t{p[i + 1]} << 8;
        if (i + 2 < n) chunk |= p[i + 2];
        out += kBase64[(chunk >> 18) & 63];
        out += kBase64[(chunk >> 12) & 63];
        out += i + 1 < n ? kBase64[(chunk >> 6) & 63] : '=';
        out += i + 2 < n ? kBase64[chunk & 63] : '=';
    }
    return out;
}

std::optional<Data> fromBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::size_t size = text.size() / 4 * 3 - padding;
    std::uint8_t* out = nullptr;
    Data data = Data::allocate(size, &out);
    const std::string_view alphabet(kBase64, 64);
    std::size_t written = 0;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t chunk = 0;
        for (std::size_t j = i; j < i + 4; ++j) {
            std::size_t sextet = text[j] == '=' && j >= text.size() - padding ? 0 : alphabet.find(text[j]);
            if (sextet == std::string_view::npos) return std::nullopt;
            chunk = chunk << 6 | static_cast<std::uint32_t>(sextet);
        }
        for (int shift = 16; shift >= 0 && written < size; shift -= 8)
            out[written++] = static_cast<std::uint8_t>(chunk >> shift);
    }
    return data;
}

int depthOf(const Value& v) {
    int deepest = 0;
    if (v.isArray())
        for (const Value& item : v.arrayValue()) deepest = std::max(deepest, depthOf(item));
    else if (v.isDictionary())
        for (const auto& [key, item] : v.dictionaryValue()) deepest = std::max(deepest, depthOf(item));
    else
        return 0;
    return deepest + 1;
}

Value encode(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Data: {
            Value wrapped;
            wrapped.set(std::string(kDataKey), toBase64(v.dataValue()));
            return wrapped;
        }
        case Value::Kind::Array: {
            Value::Array out;
            for (const Value& item : v.arrayValue()) out.push_back(encode(item));
            return out;
        }
        case Value::Kind::Dictionary: {
            Value::Dictionary out;
            for (const auto& [key, item] : v.dictionaryValue())
                out[key.starts_with('$') ? "$" + key : key] = encode(item);
            return out;
        }
        default:
            return v;
    }
}

Value decode(const Value& v) {
    if (v.isArray()) {
        Value::Array out;
        for (const Value& item : v.arrayValue()) out.push_back(decode(item));
        return out;
    }
    if (!v.isDictionary()) return v;
    const Value::Dictionary& dict = v.dictionaryValue();
    if (dict.size() == 1 && dict.begin()->first == kDataKey) {
        std::optional<Data> data = fromBase64(dict.begin()->second.stringValue());
        return data ? Value(*data) : Value();
    }
    Value::Dictionary out;
    for (const auto& [key, item] : dict) out[key.starts_with('$') ? key.substr(1) : key] = decode(item);
    return out;
}

// ---- The file ----

// One version of the store: values and journal entries hold encoded values.
struct Version {
    std::string id;  // made when the store is first written; a store made anew has another
    std::int64_t seq = 0;
    Value::Dictionary values;
    Value::Array changes;  // [seq, key, value or null], oldest first
};

struct Change {
    std::int64_t seq = 0;
    std::string key;
    Value value;
};

Change changeAt(const Value& entry) {
    const Value::Array& fields = entry.arrayValue();
    if (fields.size() != 3) return {};
    return {fields[0].integerValue(), fields[1].stringValue(), fields[2]};
}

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

// A missing file is an empty store; an unreadable one is logged and read as empty.
Version readVersion(const std::string& path) {
    Version version;
    std::optional<std::string> text = readWhole(path);
    if (!text) return version;
    std::optional<Value> root = parseJson(*text);
    if (!root || !root->isDictionary() || (*root)["format"].integerValue() != kFormat ||
        !(*root)["values"].isDictionary()) {
        KYLog("Shared settings file %@ is unreadable; it reads as empty", path);
        return version;
    }
    version.id = (*root)["id"].stringValue();
    version.seq = (*root)["seq"].integerValue();
    version.values = (*root)["values"].dictionaryValue();
    version.changes = (*root)["changes"].arrayValue();
    return version;
}

std::string newStoreId() {
    std::random_device random;
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", random(), random());
    return text;
}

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

// Writes `version` beside the store and renames it over the store. The caller holds the lock.
bool replaceStore(const std::string& folder, const Version& version) {
    Value root(Value::Dictionary{});
    root.set("format", kFormat);
    root.set("id", version.id);
    root.set("seq", version.seq);
    root.set("values", version.values);
    root.set("changes", version.changes);
    std::string path = folder + "/" + kStoreName;
    std::string temporary = path + ".tmp";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // fsync before the rename: after a power loss the name never points at a file whose bytes are missing.
    bool ok = fchmod(fd, 0600) == 0 && writeAll(fd, toJson(root)) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    return ok && rename(temporary.c_str(), path.c_str()) == 0;
}

// The writers' lock: an exclusive flock on a file of its own, so that readers never wait.
class StoreLock {
  public:
    explicit StoreLock(const std::string& folder)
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
    ~StoreLock() {
        if (fd_ >= 0) close(fd_);
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool held() const { return fd_ >= 0; }

  private:
    int fd_;
};

}  // namespace

// ---- The watch: inotify on the folder, one thread that turns new versions into changes ----

struct FileSharedSettings::Watch {
    int inotifyFd = -1;
    int wakeFd = -1;
    std::thread thread;

    ~Watch() {
        if (thread.joinable()) {
            std::uint64_t one = 1;
            while (write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
            }
            thread.join();
        }
        if (inotifyFd >= 0) close(inotifyFd);
        if (wakeFd >= 0) close(wakeFd);
    }

    // Queues for the observers each change from `last` to `now`.
    static void report(const Version& last, const Version& now, SettingsObservers& observers) {
        bool sameStore = last.id.empty() || last.id == now.id;
        bool journalReaches = !now.changes.empty() && changeAt(now.changes.front()).seq <= last.seq + 1;
        if (sameStore && journalReaches) {
            for (const Value& entry : now.changes) {
                Change change = changeAt(entry);
                if (change.seq > last.seq && observers.observes(change.key))
                    observers.changed(change.key, decode(change.value));
            }
            return;
        }
        // Too far behind for the journal (or a store made anew): each key's latest value, once.
        std::set<std::string> keys;
        for (const auto& [key, value] : last.values) keys.insert(key);
        for (const auto& [key, value] : now.values) keys.insert(key);
        for (const std::string& key : keys) {
            auto before = last.values.find(key);
            auto after = now.values.find(key);
            bool differs = (before == last.values.end()) != (after == now.values.end()) ||
                           (after != now.values.end() && !(before->second == after->second));
            if (differs && observers.observes(key))
                observers.changed(key, after == now.values.end() ? Value() : decode(after->second));
        }
    }

    static void run(int inotifyFd, int wakeFd, std::string path, Version last,
                    std::shared_ptr<SettingsObservers> observers) {
        alignas(inotify_event) std::array<char, 4096> events;
        for (;;) {
            pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            ssize_t n = read(inotifyFd, events.data(), events.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return;
            bool renamed = false;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events.data() + at);
                if (event->mask & IN_Q_OVERFLOW) renamed = true;
                if ((event->mask & IN_MOVED_TO) && event->len && std::strcmp(event->name, kStoreName) == 0)
                    renamed = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            if (!renamed) continue;
            Version now = readVersion(path);
            if (!now.id.empty() && now.id == last.id && now.seq <= last.seq) continue;  // already reported
            report(last, now, *observers);
            last = std::move(now);
        }
    }
};

FileSharedSettings::FileSharedSettings(std::string folder)
    : folder_(std::move(folder)), observers_(SettingsObservers::make("ky.settings.file")) {}

FileSharedSettings::~FileSharedSettings() = default;

Value FileSharedSettings::objectForKey(const std::string& key) {
    Version version = readVersion(folder_ + "/" + kStoreName);
    auto it = version.values.find(key);
    return it == version.values.end() ? Value() : decode(it->second);
}

void FileSharedSettings::setValue(const Value& value, const std::string& key) {
    Value encoded = encode(value);
    if (depthOf(encoded) > kMaxValueDepth) {
        KYLog("Shared settings refused a value nested deeper than %d levels for %@", kMaxValueDepth, key);
        return;
    }
    StoreLock lock(folder_);
    if (!lock.held()) {
        KYLog("Shared settings in %@ could not be locked: %s", folder_, std::strerror(errno));
        return;
    }
    Version version = readVersion(folder_ + "/" + kStoreName);
    if (version.id.empty()) version.id = newStoreId();
    ++version.seq;
    if (value.isNull())
        version.values.erase(key);
    else
        version.values[key] = encoded;
    Value::Array change;  // built up rather than from a braced list, which trips GCC 12's -Warray-bounds
    change.emplace_back(version.seq);
    change.emplace_back(key);
    change.push_back(std::move(encoded));
    version.changes.push_back(std::move(change));
    if (version.changes.size() > kJournalLength)
        version.changes.erase(
            version.changes.begin(),
            version.changes.begin() + static_cast<std::ptrdiff_t>(version.changes.size() - kJournalLength));
    if (!replaceStore(folder_, version))
        KYLog("Shared settings in %@ could not be written: %s", folder_, std::strerror(errno));
}

void FileSharedSettings::removeObjectForKey(const std::string& key) {
    setValue(Value(), key);
}

SharedSettings::ObservationId FileSharedSettings::addObserver(const std::string& key, ChangeHandler handler) {
    {
        std::lock_guard lock(watchMutex_);
        if (!watch_) {
            auto watch = std::make_unique<Watch>();
            watch->inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
            watch->wakeFd = eventfd(0, EFD_CLOEXEC);
            // The watch is in place before the current version is read, so no later change slips between.
            if (watch->inotifyFd < 0 || watch->wakeFd < 0 ||
                inotify_add_watch(watch->inotifyFd, folder_.c_str(), IN_MOVED_TO) < 0) {
                KYLog("Shared settings in %@ cannot be watched: %s", folder_, std::strerror(errno));
            } else {
                Version current = readVersion(folder_ + "/" + kStoreName);
                watch->thread = std::thread(&Watch::run, watch->inotifyFd, watch->wakeFd,
                                            folder_ + "/" + kStoreName, std::move(current), observers_);
            }
            watch_ = std::move(watch);
        }
    }
    return observers_->add(key, std::move(handler));
}

void FileSharedSettings::removeObserver(ObservationId id) {
    observers_->remove(id);
}

}  // namespace ky
