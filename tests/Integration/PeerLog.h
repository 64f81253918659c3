#pragma once
// For the integration peers: each line the library logs goes to the real sink and, as an event
// "log LINE", to the test, except one line the peer names (one logged per frame would flood the test),
// which is counted instead. Lines that start with one of the peer's prefixes are counted as well.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "RURedOvarazEda/Platform/KYLogSink.h"
#include "Support/PeerChannel.h"

namespace ky::test {

class PeerLog final : public LogSink {
public:
    PeerLog(std::shared_ptr<LogSink> inner, std::string quiet, std::vector<std::string> counted = {})
        : inner_(std::move(inner)),
          quiet_(std::move(quiet)),
          counted_(std::move(counted)),
          counts_(counted_.size()) {}
    void write(std::string_view line) override {
        inner_->write(line);
        if (line == quiet_) {
            ++quietLines_;
            return;
        }
        for (std::size_t i = 0; i < counted_.size(); ++i)
            if (line.starts_with(counted_[i])) ++counts_[i];
        PeerChannel::event("log " + std::string(line));
    }
    std::uint64_t quietLines() const { return quietLines_.load(); }
    /// Lines so far that started with the peer's `index`th prefix.
    std::uint64_t count(std::size_t index) const { return counts_[index].load(); }

private:
    std::atomic<std::uint64_t> quietLines_{0};
    std::shared_ptr<LogSink> inner_;
    std::string quiet_;
    const std::vector<std::string> counted_;
    std::vector<std::atomic<std::uint64_t>> counts_;
};

}  // namespace ky::test
