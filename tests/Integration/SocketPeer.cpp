// The other process of the socket tests: it listens on 127.0.0.1 with the default platform's socket
// and, for "listen frames", reads frame messages as the host does and reports each one; for
// "listen sink", it accepts and never reads.

#include <sstream>

#include "RURedOvarazEda/Core/KYJson.h"
#include "RURedOvarazEda/Platform/KYPlatform.h"
#include "Support/PeerChannel.h"

using ky::test::PeerChannel;

namespace {

// The payload byte at `offset` of the frame stamped `stamp`, as the test writes it.
std::uint8_t expectedByte(std::int64_t stamp, std::size_t offset) {
    return static_cast<std::uint8_t>(stamp * 31 + offset);
}

class Listener : public ky::AsyncSocketDelegate {
public:
    explicit Listener(bool readFrames) : readFrames_(readFrames) {}

    void socketDidAcceptNewSocket(ky::AsyncSocket&, const ky::AsyncSocketPtr& newSocket) override {
        connection_ = newSocket;
        PeerChannel::event("accepted");
        if (readFrames_) newSocket->readDataToData(ky::CRLFData(), -1, 0);
    }
    void socketDidReadData(ky::AsyncSocket& sock, const ky::Data& data, std::int64_t tag) override {
        if (tag == 0) {
            std::optional<ky::Value> header = ky::parseJson(data.view().substr(0, data.size() - 2));
            header_ = header.value_or(ky::Value());
            sock.readDataToLength(static_cast<std::size_t>(header_["dataSize"].integerValue()), -1, 1);
            return;
        }
        std::int64_t stamp = header_["timestamp"].integerValue();
        bool whole = true;
        for (std::size_t i = 0; i < data.size() && whole; ++i)
            whole = data.bytes()[i] == expectedByte(stamp, i);
        PeerChannel::event("frame " + std::to_string(stamp) + " " + std::to_string(data.size()) +
                           (whole ? " ok" : " bad"));
        sock.readDataToData(ky::CRLFData(), -1, 0);
    }

private:
    bool readFrames_;
    ky::AsyncSocketPtr connection_;
    ky::Value header_;
};

}  // namespace

int main() {
    PeerChannel::start();
    const ky::Platform& platform = ky::Platform::linuxDefaults();
    ky::SerialQueuePtr queue = platform.makeSerialQueue("peer.socket.queue");
    std::shared_ptr<Listener> delegate;
    ky::AsyncSocketPtr listener;
    while (std::optional<std::string> line = PeerChannel::command()) {
        std::istringstream in(*line);
        std::string verb, mode;
        in >> verb >> mode;
        if (verb != "listen" || listener) {
            PeerChannel::reply("unknown " + *line);
            continue;
        }
        delegate = std::make_shared<Listener>(mode == "frames");
        listener = platform.makeSocket(delegate, queue);
        ky::Error error;
        if (listener->acceptOnLoopback(0, &error))
            PeerChannel::reply("port " + std::to_string(listener->localPort()));
        else
            PeerChannel::reply("failed " + error.description());
    }
    listener.reset();
    queue->sync([&] { delegate.reset(); });  // the connection it holds is the queue's to close
    return 0;
}
