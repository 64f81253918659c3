#include "RURedOvarazEda/Platform/Linux/KYFileSharedSettings.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "RURedOvarazEda/Platform/KYLog.h"
#include "RURedOvarazEda/Platform/Linux/KYRandomName.h"
#include "RURedOvarazEda/Platform/Linux/KYSettingsStoreFile.h"
#include "RURedOvarazEda/Platform/Linux/KYSettingsValueCodec.h"
#include "RURedOvarazEda/Platform/Linux/KYThreadBoundary.h"

namespace ky {

namespace {

// Enough for an observer that falls behind by a burst; one further behind sees each key's latest value.
constexpr std::size_t kJournalLength = 64;
// The file wraps a value in three more levels, and the JSON reader takes 64 at most.
constexpr int kMaxValueDepth = 48;
// New versions, and the folder's own going (removed, or moved away). Never through a link planted under
// the folder's name.
constexpr std::uint32_t kWatchedEvents =
    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// How often a watch whose folder went looks for it again.
constexpr int kFolderLookIntervalMs = 1000;

}  // namespace

// The watch: inotify on the folder, one thread that turns new versions into changes.
struct FileSharedSettings::Watch {
    int inotifyFd = -1;
    int wakeFd = -1;
    std::thread thread;

    // The thread polls both descriptors, so it is woken and joined before they are closed. It is
    // not joinable when the watch could not be set up.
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
    static void report(const SettingsVersion& last, const SettingsVersion& now,
                       SettingsObservers& observers) {
        // Counters of two different stores cannot be compared, so a changed id rules the journal
        // out.
        bool sameStore = last.id.empty() || last.id == now.id;
        // The journal serves only if it starts no later than the change after `last`. With
        // last.seq 10, a journal starting at 11 holds every change; one starting at 12 has lost
        // change 11, so the values are compared instead.
        bool journalReaches =
            !now.changes.empty() && settingsChangeAt(now.changes.front()).seq <= last.seq + 1;
        if (sameStore && journalReaches) {
            for (const Value& entry : now.changes) {
                SettingsChange change = settingsChangeAt(entry);
                if (change.seq > last.seq && observers.observes(change.key))
                    observers.changed(change.key, decodeSettingsValue(change.value));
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
            // Differs when only one side has the key, or both have it with unequal values. The
            // second test runs only when presence agrees, so a valid `after` means `before` can be
            // dereferenced too.
            bool differs = (before == last.values.end()) != (after == now.values.end()) ||
                           (after != now.values.end() && !(before->second == after->second));
            if (differs && observers.observes(key))
                observers.changed(key,
                                  after == now.values.end() ? Value() : decodeSettingsValue(after->second));
        }
    }

    // `watched`: the folder's inotify watch, or -1 while the folder is gone.
    static void run(int inotifyFd, int wakeFd, std::string folder, int watched,
                    std::shared_ptr<SettingsStoreReader> reader, SettingsVersion last,
                    std::shared_ptr<SettingsObservers> observers) {
        alignas(inotify_event) std::array<char, 4096> events;
        for (;;) {
            pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            if (poll(fds, 2, watched < 0 ? kFolderLookIntervalMs : -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            bool changed = false;
            if (watched < 0) {
                // Made again by some writer: watched before it is read, so no later change slips between.
                watched = inotify_add_watch(inotifyFd, folder.c_str(), kWatchedEvents);
                changed = watched >= 0;
            }
            bool gone = false;
            if (fds[0].revents) {
                ssize_t n = read(inotifyFd, events.data(), events.size());
                if (n < 0 && errno != EINTR && errno != EAGAIN) return;
                if (n == 0) return;
                for (ssize_t at = 0; at < n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(events.data() + at);
                    if (event->mask & IN_Q_OVERFLOW) changed = true;
                    if ((event->mask & IN_MOVED_TO) && event->len &&
                        std::strcmp(event->name, kSettingsStoreName) == 0)
                        changed = true;
                    // IN_IGNORED: the watch ended with its folder's file system, say.
                    if (event->wd == watched && (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)))
                        gone = true;
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
            if (gone) {
                inotify_rm_watch(inotifyFd, watched);  // a folder moved away is still watched where it went
                watched = -1;
                KYLog("Shared settings folder %@ went; its changes are heard again once it is made anew",
                      folder);
                continue;
            }
            if (!changed) continue;
            // A change that cannot be read into memory is dropped with one line, and watching goes on.
            runAtBoundary("ky.settings.watch", [&] {
                SettingsVersion now = reader->read();
                if (!now.id.empty() && now.id == last.id && now.seq <= last.seq) return;  // already reported
                report(last, now, *observers);
                last = std::move(now);
            });
        }
    }
};

FileSharedSettings::FileSharedSettings(std::string folder, FolderMaker remakeFolder)
    : folder_(std::move(folder)),
      remakeFolder_(std::move(remakeFolder)),
      reader_(std::make_shared<SettingsStoreReader>(folder_)),
      observers_(SettingsObservers::make("ky.settings.file")) {}

// Defined here because Watch is incomplete in the header. watch_ is the last member, so its thread
// is joined before the other members go.
FileSharedSettings::~FileSharedSettings() = default;

Value FileSharedSettings::objectForKey(const std::string& key) {
    SettingsVersion version = reader_->read();
    auto it = version.values.find(key);
    return it == version.values.end() ? Value() : decodeSettingsValue(it->second);
}

bool FileSharedSettings::setValue(const Value& value, const std::string& key) {
    Value encoded = encodeSettingsValue(value);
    if (settingsValueDepth(encoded) > kMaxValueDepth) {
        KYLog("Shared settings refused a value nested deeper than %d levels for %@", kMaxValueDepth, key);
        return false;
    }
    Outcome outcome = writeChange(encoded, key);
    if (outcome != Outcome::FolderGone) return outcome == Outcome::Written;
    if (!remakeFolder_()) {
        KYLog("Shared settings folder %@ was removed and cannot be made again", folder_);
        return false;
    }
    KYLog("Shared settings folder %@ was removed; made again", folder_);
    outcome = writeChange(encoded, key);
    if (outcome == Outcome::FolderGone)
        KYLog("Shared settings in %@ could not be written: the folder was removed again", folder_);
    return outcome == Outcome::Written;
}

FileSharedSettings::Outcome FileSharedSettings::writeChange(const Value& encoded, const std::string& key) {
    SettingsStoreLock lock(folder_);
    if (!lock.held()) {
        if (errno == ENOENT) return Outcome::FolderGone;
        KYLog("Shared settings in %@ could not be locked: %s", folder_, std::strerror(errno));
        return Outcome::Failed;
    }
    SettingsVersion version = reader_->read();
    if (version.id.empty()) version.id = randomNamePart();
    ++version.seq;
    if (encoded.isNull())
        version.values.erase(key);
    else
        version.values[key] = encoded;
    Value::Array change;  // built up rather than from a braced list, which trips GCC 12's -Warray-bounds
    change.emplace_back(version.seq);
    change.emplace_back(key);
    change.push_back(encoded);
    version.changes.emplace_back(std::move(change));
    if (version.changes.size() > kJournalLength)
        version.changes.erase(
            version.changes.begin(),
            version.changes.begin() + static_cast<std::ptrdiff_t>(version.changes.size() - kJournalLength));
    std::optional<std::string> text = settingsStoreText(std::move(version));
    if (!text) {
        KYLog("Shared settings refused the value for %@: the values would take more than %lu bytes", key,
              static_cast<unsigned long>(kMaxSettingsFileBytes));
        return Outcome::Failed;
    }
    if (replaceSettingsStore(folder_, *text)) return Outcome::Written;
    if (errno == ENOENT) return Outcome::FolderGone;
    KYLog("Shared settings in %@ could not be written: %s", folder_, std::strerror(errno));
    return Outcome::Failed;
}

bool FileSharedSettings::removeObjectForKey(const std::string& key) {
    return setValue(Value(), key);
}

SharedSettings::ObservationId FileSharedSettings::addObserver(const std::string& key, ChangeHandler handler) {
    {
        MutexLock lock(watchMutex_);
        if (!watch_) {
            auto watch = std::make_unique<Watch>();
            watch->inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
            watch->wakeFd = eventfd(0, EFD_CLOEXEC);
            // The watch is in place before the current version is read, so no later change slips between;
            // a folder already removed is looked for as one that goes later is.
            int watched = -1;
            bool ready = watch->inotifyFd >= 0 && watch->wakeFd >= 0;
            if (ready) {
                watched = inotify_add_watch(watch->inotifyFd, folder_.c_str(), kWatchedEvents);
                ready = watched >= 0 || errno == ENOENT;
            }
            if (!ready) {
                KYLog("Shared settings in %@ cannot be watched: %s", folder_, std::strerror(errno));
            } else {
                watch->thread = std::thread(&Watch::run, watch->inotifyFd, watch->wakeFd, folder_, watched,
                                            reader_, reader_->read(), observers_);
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
