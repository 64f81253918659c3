/*
 * Carries packets between sockets of one process with no system socket underneath. A path leads to
 * a listener's core through the network's map; connect() pairs two cores, and send() puts a packet
 * into the other end's inbox. From there the wire queue takes one packet or connection at a time
 * to the receiver's delegate queue. One mutex guards the state of all cores of a network, and
 * delegates are called with it unlocked, since they may call back into a socket.
 */
#include "Support/InProcessPacketNetwork.h"

#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>

#include "RURedOvarazEda/Core/KYErrorDomains.h"
#include "RURedOvarazEda/Platform/Linux/KYMemoryMapping.h"
#include "RURedOvarazEda/Platform/Linux/KYThreadSerialQueue.h"
#include "RURedOvarazEda/Platform/Linux/KYUserRuntimeFolder.h"

namespace ky::test {

namespace {

// The real socket's limit: a path must fit a socket address.
constexpr std::size_t kLongestPath = sizeof(sockaddr_un::sun_path) - 1;

// The packet shares ownership of the region, so the bytes outlive the sender's own reference while
// it waits in an inbox.
struct Packet {
    Data bytes;
    std::shared_ptr<HeapRegion> region;
};

// One byte of sun_path is left for the closing null: on Linux, with its 108 bytes, a path of 107
// passes and one of 108 gets ENAMETOOLONG.
bool fitsAddress(const std::string& path, Error* error) {
    if (!path.empty() && path.size() <= kLongestPath) return true;
    if (error) *error = systemError(ENAMETOOLONG, "the socket path " + path);
    return false;
}

Data joined(const Data& head, const Data& payload) {
    std::uint8_t* bytes = nullptr;
    Data packet = Data::allocate(head.size() + payload.size(), &bytes);
    if (!head.empty()) std::memcpy(bytes, head.bytes(), head.size());
    if (!payload.empty()) std::memcpy(bytes + head.size(), payload.bytes(), payload.size());
    return packet;
}

}  // namespace

// One socket's state. Every field below `closed` is guarded by the network's mutex. Shared pointers to
// cores are let go only once that mutex is unlocked: the last one may take the network with it.
struct InProcessPacketNetwork::Core : std::enable_shared_from_this<Core> {
    // The core holds its network strongly while the network's map holds cores weakly, so the two
    // form no cycle.
    const std::shared_ptr<InProcessPacketNetwork> network;
    const std::weak_ptr<PacketSocketDelegate> delegate;
    const SerialQueuePtr queue;
    // Weak, because the socket owns the core; a strong pointer back would keep both alive and the
    // closing destructor would not run.
    std::weak_ptr<PacketSocket> owner;

    // Both flags are atomic because isOpen() and callDelegate() read them without the mutex.
    std::atomic<bool> open{false};
    std::atomic<bool> closed{false};  // by close(): no callback from then on

    bool used = false;
    bool listening = false;
    std::string path;
    std::optional<PeerCredentials> credentials;
    // Weak, so neither end keeps the other alive; send() answers Closed once the peer is gone.
    std::weak_ptr<Core> peer;
    std::deque<Packet> inbox;  // sent to this end, not handed to its delegate yet
    std::size_t inboxBytes = 0;
    bool peerEnded = false;  // told once the inbox is read
    bool reading = false;    // an accepted connection reads once its listener's delegate has had it
    bool pumping = false;    // a packet or the end on its way to the delegate
    std::deque<PacketSocketPtr> backlog;  // a listener's connections, not accepted yet
    bool accepting = false;

    Core(std::shared_ptr<InProcessPacketNetwork> n, std::weak_ptr<PacketSocketDelegate> d, SerialQueuePtr q)
        : network(std::move(n)), delegate(std::move(d)), queue(std::move(q)) {}

    std::unique_lock<std::mutex> locked() { return std::unique_lock<std::mutex>(network->mutex_); }

    // Call with the mutex held. A socket listens or connects once: after close() it is refused as
    // well.
    bool isFresh(Error* error) const {
        if (!used && !closed) return true;
        if (error) *error = systemError(EISCONN, "the packet socket listened or connected already");
        return false;
    }

    bool listen(const std::string& at, Error* error) {
        if (!fitsAddress(at, error)) return false;
        // Declared before `lock`, so it is destroyed after the mutex is released.
        std::shared_ptr<Core> there;
        auto lock = locked();
        if (!isFresh(error)) return false;
        auto found = network->listeners_.find(at);
        // An entry whose listener no longer exists does not block the path; the new listener
        // replaces it below.
        if (found != network->listeners_.end() && (there = found->second.lock())) {
            if (error) *error = systemError(EADDRINUSE, "listening at " + at);
            return false;
        }
        network->listeners_[at] = weak_from_this();
        used = listening = true;
        path = at;
        open = true;
        return true;
    }

    bool connect(const std::string& at, Error* error);

    // Hands the next connection of the backlog to the delegate, unless one is on its way already.
    void acceptNext() {
        // Call with the mutex held. `accepting` stays set until the delegate has had the
        // connection, so connections are handed over one by one in the order they were made.
        if (accepting || backlog.empty() || closed) return;
        accepting = true;
        network->wire_->async([self = shared_from_this()] { self->handOverAccepted(); });
    }

    void handOverAccepted();

    // Hands the next packet, or the end, to the delegate, unless one is on its way already.
    void readNext() {
        // Call with the mutex held. `pumping` stays set until the delegate has returned from the
        // packet, which keeps packets in order and one at a time.
        if (!reading || pumping || closed || (inbox.empty() && !peerEnded)) return;
        pumping = true;
        network->wire_->async([self = shared_from_this()] { self->pump(); });
    }

    void pump() {
        std::optional<Packet> next;
        {
            auto lock = locked();
            if (closed) return;
            // The end is told once the inbox is empty, so packets sent before the peer closed
            // still arrive. Clearing `reading` keeps later readNext() calls from telling it twice.
            if (inbox.empty()) {
                reading = pumping = false;
                open = false;
            } else {
                next = std::move(inbox.front());
                inbox.pop_front();
                inboxBytes -= next->bytes.size();
            }
        }
        if (next) return deliver(std::move(*next));
        queue->async([self = shared_from_this()] {
            self->callDelegate([](PacketSocketDelegate& d, PacketSocket& s) {
                d.packetSocketDidClose(
                    s, Error::withDescription(kSharedMemoryErrorDomain, SharedMemoryErrorCode::PeerClosed,
                                              "the other end closed the connection"));
            });
        });
    }

    // As the real socket does: at once on this thread when the delegate queue is idle, else queued.
    void deliver(Packet packet) {
        // Shared, because `call` is either run at once or copied into the queued task, and the
        // packet must live until then.
        auto received = std::make_shared<ReceivedPacket>();
        received->bytes = std::move(packet.bytes);
        if (packet.region)
            received->region = std::make_unique<PassedHeapRegion>(std::move(packet.region), true);
        auto call = [received](PacketSocketDelegate& d, PacketSocket& s) {
            d.packetSocketDidReceive(s, *received);
        };
        auto delivered = [self = shared_from_this()] {
            auto lock = self->locked();
            self->pumping = false;
            self->readNext();
        };
        // The mutex must be free here: the delegate may answer with send() on this same thread,
        // and locking a std::mutex twice would deadlock.
        if (queue->runIfIdle([&] { callDelegate(call); })) return delivered();
        queue->async([self = shared_from_this(), call, delivered] {
            self->callDelegate(call);
            delivered();
        });
    }

    template <typename Call>
    void callDelegate(const Call& call) {
        // Checked at the moment of the call, since close() may have run while the task was queued.
        // The two locked pointers keep delegate and socket alive during the call.
        if (closed) return;
        auto d = delegate.lock();
        auto o = owner.lock();
        if (d && o) call(*d, *o);
    }

    PacketSendResult send(const Data& head, const Data& payload, const WritableSharedRegion* region) {
        std::shared_ptr<HeapRegion> passed;
        // A null `region` and one that is not a HeapRegion both leave `passed` empty; the check on
        // `region` further down tells them apart.
        if (const auto* heap = dynamic_cast<const HeapRegion*>(region))
            passed = std::const_pointer_cast<HeapRegion>(heap->weak_from_this().lock());
        const std::size_t size = head.size() + payload.size();
        std::shared_ptr<Core> to;
        auto lock = locked();
        to = peer.lock();
        if (!open || closed || listening || !to || to->closed) return PacketSendResult::Closed;
        if (region && !passed) return PacketSendResult::TooLarge;  // as the real socket answers
        // A packet of 0 bytes is refused with the same answer as one above the limit.
        if (size == 0 || size > kMaxPacketBytes) return PacketSendResult::TooLarge;
        // Either limit refuses the packet and leaves the inbox as it was; a packet that brings the
        // bytes to exactly kInboxBytes still fits.
        if (to->inbox.size() >= kInboxPackets || to->inboxBytes + size > kInboxBytes)
            return PacketSendResult::Full;
        to->inbox.push_back(Packet{joined(head, payload), std::move(passed)});
        to->inboxBytes += size;
        // Both ends belong to one network, so the lock already held covers the other core too.
        to->readNext();
        return PacketSendResult::Sent;
    }

    void close() {
        std::shared_ptr<Core> to;
        // Destroying these sockets calls their close(), which takes the same mutex. Standing
        // before `lock`, they are destroyed after it is released.
        std::deque<PacketSocketPtr> unaccepted;  // closed in turn once unlocked
        std::deque<Packet> unread;
        auto lock = locked();
        // A second call, such as the destructor's after an explicit close(), stops here.
        if (closed.exchange(true)) return;
        open = false;
        if (listening) {
            auto found = network->listeners_.find(path);
            // After leaveStale() another listener may have taken the path, and its entry must
            // stay.
            if (found != network->listeners_.end() && found->second.lock().get() == this)
                network->listeners_.erase(found);
            unaccepted.swap(backlog);
        } else if ((to = peer.lock())) {
            to->peerEnded = true;
            to->readNext();
        }
        unread.swap(inbox);
    }
};

namespace {

class InProcessPacketSocket final : public PacketSocket {
public:
    explicit InProcessPacketSocket(std::shared_ptr<InProcessPacketNetwork::Core> core)
        : core_(std::move(core)) {}
    // Letting go of the last pointer to a socket closes the connection, so the other end is told.
    ~InProcessPacketSocket() override { close(); }

    bool listen(const std::string& path, Error* error) override { return core_->listen(path, error); }
    bool connect(const std::string& path, Error* error) override { return core_->connect(path, error); }
    std::optional<PeerCredentials> peerCredentials() const override {
        auto lock = core_->locked();
        return core_->listening ? std::nullopt : core_->credentials;
    }
    PacketSendResult send(const Data& head, const Data& payload,
                          const WritableSharedRegion* region) override {
        return core_->send(head, payload, region);
    }
    void close() override { core_->close(); }
    bool isOpen() const override { return core_->open && !core_->closed; }

    const std::shared_ptr<InProcessPacketNetwork::Core>& core() const { return core_; }

private:
    const std::shared_ptr<InProcessPacketNetwork::Core> core_;
};

// The owner can be set only once the socket exists, and callDelegate() does nothing without it.
std::shared_ptr<InProcessPacketSocket> socketOf(std::shared_ptr<InProcessPacketNetwork::Core> core) {
    auto socket = std::make_shared<InProcessPacketSocket>(std::move(core));
    socket->core()->owner = socket;
    return socket;
}

}  // namespace

bool InProcessPacketNetwork::Core::connect(const std::string& at, Error* error) {
    if (!fitsAddress(at, error)) return false;
    std::shared_ptr<Core> listener;
    auto lock = locked();
    if (!isFresh(error)) return false;
    auto found = network->listeners_.find(at);
    if (found == network->listeners_.end() || !(listener = found->second.lock()) ||
        listener->backlog.size() >= kListenBacklog) {
        // No entry for the path gives ENOENT, an entry whose listener is gone ECONNREFUSED, and a
        // live listener with a full backlog EAGAIN.
        const int code = found == network->listeners_.end() ? ENOENT : listener ? EAGAIN : ECONNREFUSED;
        if (error) *error = systemError(code, "connecting to " + at);
        return false;
    }
    // The accepted end takes over the listener's delegate and queue, so its packets go where the
    // listener's events go.
    auto accepted = socketOf(std::make_shared<Core>(network, listener->delegate, listener->queue));
    // Both ends live in this process, so each sees the same process and user id as its peer's.
    const PeerCredentials ours{getpid(), geteuid()};
    for (Core* end : {this, accepted->core().get()}) {
        end->used = true;
        end->credentials = ours;
        end->open = true;
    }
    peer = accepted->core();
    accepted->core()->peer = weak_from_this();
    // This end reads at once. The accepted end does not yet: a packet sent right after connect()
    // waits in its inbox until the delegate has been given the connection.
    reading = true;
    listener->backlog.push_back(std::move(accepted));
    listener->acceptNext();
    return true;
}

void InProcessPacketNetwork::Core::handOverAccepted() {
    PacketSocketPtr accepted;
    {
        auto lock = locked();
        // close() empties the backlog under the same lock, so this check must come before front().
        if (closed) return;
        accepted = std::move(backlog.front());
        backlog.pop_front();
    }
    queue->async([self = shared_from_this(), accepted]() mutable {
        // Keeps the core usable below after the socket itself is let go.
        const std::shared_ptr<Core> core = static_cast<InProcessPacketSocket&>(*accepted).core();
        self->callDelegate(
            [&accepted](PacketSocketDelegate& d, PacketSocket& s) { d.packetSocketDidAccept(s, accepted); });
        accepted.reset();  // a connection the delegate did not keep closes here
        // Taken after the reset, whose close() may need the mutex. If that closed the connection,
        // readNext() returns without doing anything.
        auto lock = self->locked();
        core->reading = true;
        core->readNext();
        self->accepting = false;
        self->acceptNext();
    });
}

// install() and makeSocket() use shared_from_this(), which needs a shared pointer to own the
// network already.
std::shared_ptr<InProcessPacketNetwork> InProcessPacketNetwork::make() {
    return std::shared_ptr<InProcessPacketNetwork>(new InProcessPacketNetwork());
}

InProcessPacketNetwork::InProcessPacketNetwork() : wire_(ThreadSerialQueue::make("ky.test.packet-wire")) {}

PacketSocketPtr InProcessPacketNetwork::makeSocket(std::weak_ptr<PacketSocketDelegate> delegate,
                                                   SerialQueuePtr delegateQueue) {
    return socketOf(
        std::make_shared<Core>(shared_from_this(), std::move(delegate), std::move(delegateQueue)));
}

// The makers hold the network, so it lives as long as the platform keeps them.
void InProcessPacketNetwork::install(Platform& platform) {
    const std::shared_ptr<InProcessPacketNetwork> self = shared_from_this();
    platform.sharedMemory = memory;
    platform.packetSocketMaker = [self](std::weak_ptr<PacketSocketDelegate> delegate, SerialQueuePtr queue) {
        return self->makeSocket(std::move(delegate), std::move(queue));
    };
    platform.packetPathMaker =
        [self](const std::optional<std::string>& appGroup) -> std::optional<std::string> {
        if (!appGroup || !UserRuntimeFolder::appGroupFolderName(*appGroup)) return std::nullopt;
        std::lock_guard<std::mutex> lock(self->mutex_);
        // The path is a key of the map, not a file. The counter is shared by all app groups: after
        // link-4 for one, the next path made is link-5, whichever group asks.
        return "/in-process/" + *appGroup + "/link-" + std::to_string(++self->pathsMade_) + ".sock";
    };
}

// Leaves an entry that leads to no listener, making one if the path is new: connect() then fails
// with ECONNREFUSED, while listen() can still take the path.
void InProcessPacketNetwork::leaveStale(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_[path].reset();
}

}  // namespace ky::test
