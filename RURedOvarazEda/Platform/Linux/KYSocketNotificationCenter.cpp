#include "RURedOvarazEda/Platform/Linux/KYSocketNotificationCenter.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "RURedOvarazEda/Core/KYMutex.h"
#include "RURedOvarazEda/Platform/KYLog.h"
#include "RURedOvarazEda/Platform/Linux/KYCallGate.h"
#include "RURedOvarazEda/Platform/Linux/KYRandomName.h"
#include "RURedOvarazEda/Platform/Linux/KYThreadBoundary.h"
#include "RURedOvarazEda/Platform/Linux/KYThreadSerialQueue.h"
#include "RURedOvarazEda/Platform/Linux/KYUserRuntimeFolder.h"

namespace ky {

namespace {

constexpr std::size_t kMaxNameBytes = 1024;
// Names received but not yet delivered; beyond this an observer that does not return loses them.
constexpr std::size_t kMaxPendingDeliveries = 4096;
constexpr int kListenBacklog = 128;
constexpr const char* kDeliveryLabel = "ky.notifications";
constexpr std::string_view kEndpointSuffix = ".sock";
constexpr std::string_view kUnboundSuffix = ".new";  // bound, not yet listening
// How often an endpoint looks whether its file is still there, and at most how long it waits between
// tries to bind it again when that fails (each failure is logged, so the tries thin out).
constexpr std::chrono::milliseconds kEndpointCheckInterval{500};
constexpr std::chrono::milliseconds kLongestRebindWait{32000};

bool fillAddress(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// "<pid>-..." names a process; true when that process no longer exists.
bool ownerIsGone(std::string_view file) {
    pid_t pid = 0;
    auto [end, error] = std::from_chars(file.data(), file.data() + file.size(), pid);
    if (error != std::errc() || pid <= 0 || end == file.data() + file.size() || *end != '-') return false;
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// Which file a path names, so that a file made again under the same name is told apart.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

void acceptEvery(int listenFd, std::vector<int>& peers) {
    int peer;
    while ((peer = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0)
        peers.push_back(peer);
}

}  // namespace

struct SocketNotificationCenter::State : std::enable_shared_from_this<State> {
    struct Entry {
        CallGate::Id id;
        void* observer;
        NotificationCallback callback;
        std::string name;
    };

    const std::string runtimeFolder;
    const std::string folder;

    // Observers, guarded by the gate's mutex.
    CallGate gate;
    NotificationCenter* center KY_GUARDED_BY(gate.mutex) = nullptr;  // null once the center is going
    std::vector<Entry> entries KY_GUARDED_BY(gate.mutex);
    CallGate::Id nextId KY_GUARDED_BY(gate.mutex) = 1;

    // This process's endpoint, made under the gate's mutex with the first observer (tried again by the
    // next one when it could not be made). Once its reader thread runs, that thread alone touches
    // `listenFd` and `endpointFile`.
    bool endpointMade KY_GUARDED_BY(gate.mutex) = false;
    int listenFd = -1;
    int wakeFd = -1;
    std::string endpointStem;  // <folder>/<pid>-<random>
    std::string endpointPath;
    FileIdentity endpointFile;  // what endpointPath named when it was bound
    std::thread reader;
    SerialQueuePtr delivery;
    std::atomic<std::size_t> pending{0};

    // Connections to every endpoint, by file name.
    Mutex sendMutex;
    std::map<std::string, int, std::less<>> connections KY_GUARDED_BY(sendMutex);
    // The notify folder was there once, so a post makes it again when missing.
    bool folderFound KY_GUARDED_BY(sendMutex) = false;

    State(std::string runtime, NotificationCenter* owner)
        : runtimeFolder(std::move(runtime)), folder(runtimeFolder + "/notify"), center(owner) {}

    // The center's end: no observer is called once this returns. (Kept out of the center's destructor,
    // which the analysis does not check.)
    void end() {
        remove([](const Entry&) { return true; });
        {
            MutexLock lock(gate.mutex);
            center = nullptr;
        }
        closeEndpoint();
    }

    bool makeEndpoint() KY_REQUIRES(gate.mutex) {
        endpointStem = folder + "/" + std::to_string(getpid()) + "-" + randomNamePart();
        endpointPath = endpointStem + std::string(kEndpointSuffix);
        sockaddr_un address;
        if (!fillAddress(endpointPath, address) ||
            !fillAddress(endpointStem + std::string(kUnboundSuffix), address)) {
            KYLog("Notification endpoint path too long: %@", endpointPath);
            return false;
        }
        wakeFd = eventfd(0, EFD_CLOEXEC);
        if (wakeFd < 0) {
            KYLog("Notification endpoint %@ could not be made: %s", endpointPath, std::strerror(errno));
            return false;
        }
        listenFd = listenAtEndpoint(endpointFile);
        if (listenFd < 0) {
            close(wakeFd);
            wakeFd = -1;
            return false;
        }
        delivery = ThreadSerialQueue::make(kDeliveryLabel);
        reader = std::thread([this] { readLoop(); });
        return true;
    }

    // A socket listening at `endpointPath`, the folders made (again) first; -1, logged, when it cannot be
    // had. `bound` says which file it is.
    int listenAtEndpoint(FileIdentity& bound) {
        if (!UserRuntimeFolder::makeBaseFolder(runtimeFolder) ||
            !UserRuntimeFolder::makePrivateFolder(folder))
            return -1;
        std::string unbound = endpointStem + std::string(kUnboundSuffix);
        sockaddr_un address;
        fillAddress(unbound, address);  // it fits: makeEndpoint checked
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        struct stat st {};
        // Bound under a name posters pass over, and renamed once it listens: a poster that met it before
        // listen() would take it for a dead process's endpoint.
        bool ok = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                  lstat(unbound.c_str(), &st) == 0 && chmod(unbound.c_str(), 0600) == 0 &&
                  listen(fd, kListenBacklog) == 0 && rename(unbound.c_str(), endpointPath.c_str()) == 0;
        if (!ok) {
            KYLog("Notification endpoint %@ could not be made: %s", endpointPath, std::strerror(errno));
            unlink(unbound.c_str());
            if (fd >= 0) close(fd);
            return -1;
        }
        bound = {st.st_dev, st.st_ino};
        return fd;
    }

    // True while `endpointPath` names the socket this endpoint listens on. When it does not (its file was
    // removed, with its folder perhaps), binds a fresh socket under the same name: a poster still holding
    // a connection to this process then makes no second one, so nothing arrives twice.
    bool keepEndpointBound(std::vector<int>& peers) {
        struct stat st {};
        if (lstat(endpointPath.c_str(), &st) == 0 && FileIdentity{st.st_dev, st.st_ino} == endpointFile)
            return true;
        FileIdentity fresh;
        int fd = listenAtEndpoint(fresh);
        if (fd < 0) return false;
        // Connections that reached the old socket before its file went are still taken in.
        acceptEvery(listenFd, peers);
        close(listenFd);
        listenFd = fd;
        endpointFile = fresh;
        KYLog("Notification endpoint %@ was removed; bound again", endpointPath);
        return true;
    }

    void closeEndpoint() {
        if (reader.joinable()) {
            std::uint64_t one = 1;
            while (write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
            }
            reader.join();
            unlink(endpointPath.c_str());
        }
        if (listenFd >= 0) close(listenFd);
        if (wakeFd >= 0) close(wakeFd);
        MutexLock lock(sendMutex);
        for (auto& [file, fd] : connections) close(fd);
        connections.clear();
    }

    // ---- Receiving: the reader thread ----

    void readLoop() {
        std::vector<int> peers;
        std::array<char, kMaxNameBytes + 1> packet;
        std::vector<pollfd> fds;
        using Clock = std::chrono::steady_clock;
        auto checkWait = kEndpointCheckInterval;
        auto nextCheck = Clock::now() + checkWait;
        for (;;) {
            fds.assign({{wakeFd, POLLIN, 0}, {listenFd, POLLIN, 0}});
            for (int peer : peers) fds.push_back({peer, POLLIN, 0});
            auto untilCheck = std::max(std::chrono::ceil<std::chrono::milliseconds>(nextCheck - Clock::now()),
                                       std::chrono::milliseconds::zero());
            if (poll(fds.data(), fds.size(), static_cast<int>(untilCheck.count())) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents) break;
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                // A bounded number per round keeps one busy poster from starving the others.
                for (int round = 0; round < 64; ++round) {
                    ssize_t n = recv(fds[i].fd, packet.data(), packet.size(), MSG_DONTWAIT);
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0 && errno == EAGAIN) break;
                    if (n <= 0) {  // the poster went away
                        close(fds[i].fd);
                        std::erase(peers, fds[i].fd);
                        break;
                    }
                    // A notification that cannot be had in memory is dropped with one line.
                    if (static_cast<std::size_t>(n) <= kMaxNameBytes)
                        runAtBoundary("ky.notify", [&] {
                            received(std::string(packet.data(), static_cast<std::size_t>(n)));
                        });
                }
            }
            if (fds[1].revents & POLLIN) acceptEvery(listenFd, peers);
            if (Clock::now() >= nextCheck) {
                checkWait = keepEndpointBound(peers) ? kEndpointCheckInterval
                                                     : std::min(checkWait * 2, kLongestRebindWait);
                nextCheck = Clock::now() + checkWait;
            }
        }
        for (int peer : peers) close(peer);
    }

    void received(std::string name) {
        if (pending.load() >= kMaxPendingDeliveries) return;
        ++pending;
        std::weak_ptr<State> weak = weak_from_this();
        delivery->async([weak, name = std::move(name)] {
            if (auto self = weak.lock()) {
                --self->pending;
                self->deliver(name);
            }
        });
    }

    // ---- Delivering: the notification thread ----

    void deliver(const std::string& name) {
        MutexLock lock(gate.mutex);
        std::vector<CallGate::Id> ids;
        for (const Entry& e : entries)
            if (e.name == name) ids.push_back(e.id);
        for (CallGate::Id id : ids) {
            auto it =
                std::find_if(entries.begin(), entries.end(), [id](const Entry& e) { return e.id == id; });
            if (it == entries.end() || !center) continue;  // removed meanwhile
            NotificationCenter& owner = *center;
            void* observer = it->observer;
            NotificationCallback callback = it->callback;
            // An observer that throws misses this one notification; the others still hear it.
            gate.call(id, [&] {
                runAtBoundary(kDeliveryLabel, [&] { callback(owner, observer, name, nullptr, nullptr); });
            });
        }
    }

    template <typename Match>
    void remove(Match matches) {
        MutexLock lock(gate.mutex);
        std::set<CallGate::Id> removed;
        for (const Entry& e : entries)
            if (matches(e)) removed.insert(e.id);
        std::erase_if(entries, matches);
        gate.waitOut([&](CallGate::Id id) { return removed.count(id) != 0; });
    }

    // ---- Posting ----

    // A connection to the endpoint `file`, made if none is held; -1 when it cannot be reached now.
    int connectionTo(const std::string& file) KY_REQUIRES(sendMutex) {
        if (auto it = connections.find(file); it != connections.end()) return it->second;
        std::string path = folder + "/" + file;
        sockaddr_un address;
        if (!fillAddress(path, address)) return -1;
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            // As much room as the system grants (it caps the request), so a burst fits while the observer
            // is between reads.
            int room = 1 << 24;
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
            connections.emplace(file, fd);
            return fd;
        }
        // Refused: nothing listens there, so its process died without removing it. (A full queue of
        // connections says EAGAIN instead, and the endpoint stays.)
        if (errno == ECONNREFUSED) unlink(path.c_str());
        close(fd);
        return -1;
    }

    void sendTo(const std::string& file, const std::string& name) KY_REQUIRES(sendMutex) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            int fd = connectionTo(file);
            if (fd < 0) return;
            if (send(fd, name.data(), name.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return;
            if (errno == EAGAIN || errno == ENOBUFS) return;  // the observer does not keep up: dropped
            // The other end closed; a new connection tells whether its process is still there.
            close(fd);
            connections.erase(file);
        }
    }

    void post(const std::string& name) {
        MutexLock lock(sendMutex);
        std::set<std::string, std::less<>> files = listEndpoints();
        // Those held but not listed too: their folder was removed and their observers have not bound
        // their endpoints again yet. A connection whose other end closed fails to send and is dropped.
        for (const auto& connection : connections) files.insert(connection.first);
        for (const std::string& file : files) sendTo(file, name);
    }

    // The endpoint files in the notify folder, made again first when it went missing since it was found;
    // on the way, removes the sockets dead processes left unbound.
    std::set<std::string, std::less<>> listEndpoints() KY_REQUIRES(sendMutex) {
        std::set<std::string, std::less<>> files;
        DIR* dir = opendir(folder.c_str());
        if (!dir && errno == ENOENT && folderFound) {
            // Tried once per removal: when it fails (logged) it waits until the folder is found again.
            folderFound = UserRuntimeFolder::makeBaseFolder(runtimeFolder) &&
                          UserRuntimeFolder::makePrivateFolder(folder);
            if (folderFound) dir = opendir(folder.c_str());
        }
        if (!dir) return files;  // no process has observed yet
        folderFound = true;
        while (dirent* entry = readdir(dir)) {
            std::string_view file = entry->d_name;
            if (file.ends_with(kEndpointSuffix))
                files.emplace(file);
            else if (file.ends_with(kUnboundSuffix) && ownerIsGone(file))
                unlink((folder + "/" + std::string(file)).c_str());
        }
        closedir(dir);
        return files;
    }
};

SocketNotificationCenter::SocketNotificationCenter(std::string runtimeFolder)
    : state_(std::make_shared<State>(std::move(runtimeFolder), this)) {}

SocketNotificationCenter::~SocketNotificationCenter() {
    state_->end();
}

void SocketNotificationCenter::addObserver(void* observer, NotificationCallback callback,
                                           const std::string& name) {
    if (!callback) return;
    MutexLock lock(state_->gate.mutex);
    if (!state_->endpointMade) state_->endpointMade = state_->makeEndpoint();
    for (State::Entry& e : state_->entries)
        if (e.observer == observer && e.name == name) {
            e.callback = callback;
            return;
        }
    state_->entries.push_back({state_->nextId++, observer, callback, name});
}

void SocketNotificationCenter::removeObserver(void* observer, const std::string& name) {
    state_->remove([&](const State::Entry& e) { return e.observer == observer && e.name == name; });
}

void SocketNotificationCenter::removeEveryObserver(void* observer) {
    state_->remove([&](const State::Entry& e) { return e.observer == observer; });
}

void SocketNotificationCenter::postNotification(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameBytes) {
        KYLog("Notification name of %lu bytes not posted", static_cast<unsigned long>(name.size()));
        return;
    }
    state_->post(name);
}

}  // namespace ky
