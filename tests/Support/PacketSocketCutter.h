#pragma once
// Cuts the shared-memory transport under a running host, as a failing link would: it wraps a platform's
// packet socket maker, so that it sees every connection the host's listeners accept, and closes them all
// on cut() while the host goes on. Any thread.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "RURedOvarazEda/Platform/KYPlatform.h"

namespace ky::test {

class PacketSocketCutter : public std::enable_shared_from_this<PacketSocketCutter> {
public:
    /// Wraps `platform`'s maker; the cutter must live as long as the sockets it makes.
    void install(Platform& platform);
    /// Closes every connection accepted so far and still open; how many.
    std::size_t cut();

private:
    struct Relay;
    void accepted(const PacketSocketPtr& connection);

    std::mutex mutex_;
    std::vector<std::weak_ptr<PacketSocket>> accepted_;
    std::vector<std::shared_ptr<Relay>> relays_;  // the sockets hold their delegates weakly
};

}  // namespace ky::test
