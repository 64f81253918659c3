#pragma once
// ky::PendingConnections: the connections the host has accepted and not admitted yet, each waiting for
// the first line that proves it. Only a few wait at once, so that a stranger's connect flood costs a
// bounded number of descriptors and bytes; when the set is full, the connection to close is drawn at
// random among the waiting ones and the newcomer (random early drop), so a flood cannot push out a real
// broadcaster by sheer order, and one that dials again gets in. Socket delegate queue only.

#include <cstddef>
#include <functional>
#include <vector>

#include "RURedOvarazEda/Platform/KYAsyncSocket.h"

namespace ky {

class PendingConnections {
public:
    /// How many connections may wait for their first line at once.
    static constexpr std::size_t kCapacity = 16;
    /// A number drawn uniformly from 0 to `count` - 1.
    using Draw = std::function<std::size_t(std::size_t count)>;

    /// Draws with a generator seeded from the system's random source unless given `draw`.
    explicit PendingConnections(Draw draw = {});

    /// Lets `connection` wait. Returns the connection to close when the set was full (a waiting one, or
    /// `connection` itself, which then does not wait), else null.
    AsyncSocketPtr add(AsyncSocketPtr connection);
    /// Removes `connection` and returns it, or null when it is not waiting.
    AsyncSocketPtr take(const AsyncSocket& connection);
    /// Removes and returns every waiting connection.
    std::vector<AsyncSocketPtr> takeAll();
    std::size_t size() const { return waiting_.size(); }

private:
    Draw draw_;
    std::vector<AsyncSocketPtr> waiting_;
};

}  // namespace ky
