// The host's message reader fed an arbitrary byte stream that arrives in arbitrary pieces, through a
// stand-in for the socket that completes the reader's reads as the real one does. Checked: no fault; no
// read longer than the reader's bounds; reading never stops while the connection is open; every message
// delivered carries exactly its "dataSize" bytes and no token; and after whatever came before, a new
// connection is read correctly from its first byte.
//
// Input: byte 0 chooses the admission (bit 0: a token is required, bit 1: headers without one pass);
// then pieces, each a little-endian uint16 length and that many bytes (a short last piece is cut). A
// length with bit 15 set ends the connection there (the peer went away) and starts a new one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "FuzzAdmission.h"
#include "QuietPlatform.h"
#include "RURedOvarazEda/Link/KYFrameMessage.h"
#include "RURedOvarazEda/Link/KYFrameMessageReader.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "RURedOvarazEda/Platform/KYAsyncSocket.h"

namespace {

using Reader = ky::FrameMessageReader;
using Kind = Reader::Read::Kind;

[[noreturn]] void failed() {
    __builtin_trap();
}

// The socket's side of one connection: bytes that arrived and reads queued, completed in order.
class Connection {
public:
    Connection(Reader& reader, const ky::PeerAdmission& admission) : reader_(reader), admission_(admission) {
        queue(reader_.start());
    }

    void arrive(std::string_view bytes) {
        buffered_.append(bytes);
        complete();
    }
    bool closed() const { return closed_; }
    std::size_t messages() const { return messages_; }
    const ky::Value& last() const { return last_; }

private:
    void queue(const Reader::Read& read) {
        if (read.kind == Kind::Length && (read.length == 0 || read.length > ky::kMaxFrameDataSize)) failed();
        reads_.push_back(read);
    }

    // The bytes that complete the oldest read, if they have arrived (as the asio socket decides).
    bool take(const Reader::Read& read, std::string& out) {
        switch (read.kind) {
            case Kind::Line: {
                const std::size_t end = buffered_.find(ky::CRLFData().view());
                if (end != std::string::npos && end + 2 <= ky::kMaxHeaderLineLength) {
                    out = buffered_.substr(0, end + 2);
                } else if (buffered_.size() >= ky::kMaxHeaderLineLength) {
                    out = buffered_.substr(0, ky::kMaxHeaderLineLength);
                } else {
                    return false;
                }
                break;
            }
            case Kind::Length:
                if (buffered_.size() < read.length) return false;
                out = buffered_.substr(0, read.length);
                break;
            case Kind::Available:
                if (buffered_.empty()) return false;
                out = buffered_;
                break;
        }
        buffered_.erase(0, out.size());
        return true;
    }

    void complete() {
        std::string bytes;
        while (!closed_ && !reads_.empty() && take(reads_.front(), bytes)) {
            const std::int64_t tag = reads_.front().tag;
            reads_.pop_front();
            const Reader::Step step = reader_.didRead(ky::Data::copy(bytes), tag, admission_);
            if (step.closeConnection) {
                closed_ = true;
                return;
            }
            if (step.message) check(*step.message);
            for (const Reader::Read& read : step.reads) queue(read);
            // An open connection always has a read queued, or it would never be read again.
            if (reads_.empty()) failed();
        }
    }

    void check(const ky::Value& message) {
        if (!message.isDictionary() || message.find(KYScreenShareTokenKey)) failed();
        const ky::Value* data = message.find(KYScreenShareVideoFrameDataKey);
        if (!data || !data->isData()) failed();
        if (message[KYScreenShareMediaFrameDataSizeKey].integerValue() !=
            static_cast<std::int64_t>(data->dataValue().size()))
            failed();
        ++messages_;
        last_ = message;
    }

    Reader& reader_;
    const ky::PeerAdmission& admission_;
    std::deque<Reader::Read> reads_;
    std::string buffered_;
    bool closed_ = false;
    std::size_t messages_ = 0;
    ky::Value last_;
};

// A well-formed video message of the broadcast, arriving byte by byte on a fresh connection, is
// delivered whole; when the admission lets no header in, the connection is closed instead.
void checkFreshConnection(Reader& reader, const ky::PeerAdmission& admission) {
    ky::Value info;
    info.set(KYScreenShareVideoFrameWidthKey, 2);
    info.set(KYScreenShareVideoFrameHeightKey, 2);
    ky::Value header = ky::makeVideoHeader(info, 6);
    if (!admission.token.empty()) header.set(KYScreenShareTokenKey, admission.token);
    const std::string bytes = ky::buildFrameMessage(header, ky::Data::copy("abc\r\nz")).bytes();
    Connection connection(reader, admission);
    for (char byte : bytes) connection.arrive(std::string_view(&byte, 1));
    const bool admits = !admission.token.empty() || admission.acceptMissingToken;
    if (!admits) {
        if (!connection.closed()) failed();
        return;
    }
    if (connection.closed() || connection.messages() != 1 ||
        connection.last()[KYScreenShareVideoFrameDataKey].dataValue().view() != "abc\r\nz")
        failed();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ky::fuzz::silenceLog();
    if (size == 0) return 0;
    const ky::PeerAdmission admission = ky::fuzz::admissionFrom(data[0]);
    std::span<const std::uint8_t> in(data + 1, size - 1);

    Reader reader;
    auto connection = std::make_unique<Connection>(reader, admission);
    while (in.size() >= 2) {
        const auto length = static_cast<std::uint16_t>(in[0] | in[1] << 8);
        in = in.subspan(2);
        if (length & 0x8000) {
            connection = std::make_unique<Connection>(reader, admission);
            continue;
        }
        const std::size_t piece = std::min<std::size_t>(length, in.size());
        // A closed connection reads nothing more; what the peer still sends is lost with it.
        connection->arrive(std::string_view(reinterpret_cast<const char*>(in.data()), piece));
        in = in.subspan(piece);
    }
    checkFreshConnection(reader, admission);
    return 0;
}
