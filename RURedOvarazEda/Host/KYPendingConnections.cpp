/*
 * Holds a bounded set of waiting connections and hands ownership back to the caller whenever one
 * leaves it. Nothing is closed here: what add returns is the caller's to close.
 */
#include "RURedOvarazEda/Host/KYPendingConnections.h"

#include <algorithm>
#include <memory>
#include <random>
#include <utility>

namespace ky {

namespace {

// std::function needs a copyable callable; the shared pointer lets copies advance one engine
// instead of repeating the same sequence.
PendingConnections::Draw seededDraw() {
    auto engine = std::make_shared<std::minstd_rand>(std::random_device{}());
    return [engine](std::size_t count) {
        return std::uniform_int_distribution<std::size_t>(0, count - 1)(*engine);
    };
}

}  // namespace

PendingConnections::PendingConnections(Draw draw) : draw_(draw ? std::move(draw) : seededDraw()) {
    waiting_.reserve(kCapacity);
}

AsyncSocketPtr PendingConnections::add(AsyncSocketPtr connection) {
    if (waiting_.size() < kCapacity) {
        waiting_.push_back(std::move(connection));
        return nullptr;
    }
    // There are 17 outcomes for 16 places: 0 to 15 evict that waiting connection, 16 turns the
    // newcomer away.
    const std::size_t drawn = draw_(kCapacity + 1);
    if (drawn >= kCapacity) return connection;
    return std::exchange(waiting_[drawn], std::move(connection));
}

AsyncSocketPtr PendingConnections::take(const AsyncSocket& connection) {
    auto it = std::find_if(waiting_.begin(), waiting_.end(),
                           [&](const AsyncSocketPtr& w) { return w.get() == &connection; });
    if (it == waiting_.end()) return nullptr;
    AsyncSocketPtr taken = std::move(*it);
    waiting_.erase(it);
    return taken;
}

std::vector<AsyncSocketPtr> PendingConnections::takeAll() {
    std::vector<AsyncSocketPtr> all;
    all.swap(waiting_);
    // The swap gave the reserved storage away with the connections.
    waiting_.reserve(kCapacity);
    return all;
}

}  // namespace ky
