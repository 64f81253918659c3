#pragma once
// For the integration peers: each line the library logs goes to the real sink and, as an event
// "log LINE", to the test, except one line the peer names (one logged per frame would flood the test).

#include <memory>
#include <string>
#include <string_view>

#include "Platform/KYLogSink.h"
#include "Support/PeerChannel.h"

namespace ky::test {

class PeerLog final : public LogSink {
public:
    PeerLog(std::shared_ptr<LogSink> inner, std::string quiet)
        : inner_(std::move(inner)), quiet_(std::move(quiet)) {}
    void write(std::string_view line) override {
        inner_->write(line);
        if (line != quiet_) PeerChannel::event("log " + std::string(line));
    }

private:
    std::shared_ptr<LogSink> inner_;
    std::string quiet_;
};

}  // namespace ky::test
