/*
 * A relay stands between each packet socket and its real delegate, so accepted connections are
 * noted on their way through. install() replaces the platform's maker, so it has to run before the
 * sockets to be cut are made; cut() then works on the noted connections. The links from a relay
 * back to the cutter and the delegate are weak, so the cutter owning its relays forms no cycle.
 */
#include "Support/PacketSocketCutter.h"

namespace ky::test {

// Passes every callback on to the real delegate, noting the connections accepted.
struct PacketSocketCutter::Relay final : PacketSocketDelegate {
    std::weak_ptr<PacketSocketDelegate> target;
    std::weak_ptr<PacketSocketCutter> cutter;

    void packetSocketDidAccept(PacketSocket& listener, const PacketSocketPtr& peer) override {
        // Noted before the delegate hears of it, so a cut() made from inside the delegate's
        // callback already covers this connection.
        if (auto c = cutter.lock()) c->accepted(peer);
        if (auto t = target.lock()) t->packetSocketDidAccept(listener, peer);
    }
    void packetSocketDidReceive(PacketSocket& sock, ReceivedPacket& packet) override {
        if (auto t = target.lock()) t->packetSocketDidReceive(sock, packet);
    }
    void packetSocketDidClose(PacketSocket& sock, const Error& error) override {
        if (auto t = target.lock()) t->packetSocketDidClose(sock, error);
    }
};

void PacketSocketCutter::install(Platform& platform) {
    Platform::PacketSocketMaker real = platform.packetSocketMaker;
    const std::weak_ptr<PacketSocketCutter> weakSelf = weak_from_this();
    platform.packetSocketMaker = [real, weakSelf](std::weak_ptr<PacketSocketDelegate> delegate,
                                                  SerialQueuePtr queue) -> PacketSocketPtr {
        auto self = weakSelf.lock();
        if (!self) return real(std::move(delegate), std::move(queue));
        auto relay = std::make_shared<Relay>();
        relay->target = std::move(delegate);
        relay->cutter = self;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->relays_.push_back(relay);
        }
        return real(relay, std::move(queue));
    };
}

void PacketSocketCutter::accepted(const PacketSocketPtr& connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    accepted_.push_back(connection);
}

std::size_t PacketSocketCutter::cut() {
    std::vector<std::weak_ptr<PacketSocket>> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taking the list out first lets close() run without the mutex, so a callback that reaches
        // accepted() meanwhile cannot deadlock; a later cut() starts from the connections noted
        // since.
        connections.swap(accepted_);
    }
    std::size_t closed = 0;
    for (const auto& weak : connections)
        if (auto connection = weak.lock(); connection && connection->isOpen()) {
            connection->close();
            ++closed;
        }
    return closed;
}

}  // namespace ky::test
