#pragma once
// ky::ReadBuffer: a socket's received bytes not yet handed to a read, in one malloc'd block that grows
// with what arrives. A buffer that has received nothing holds no block; each receive is given a room
// of receiveSize() bytes, which starts small and doubles, up to kLargestReceive, each time a receive
// fills its whole room. So an idle or barely used connection costs a few hundred bytes, and a busy one
// reads a chunk at a time. Between prepare() and commit() a receive may be writing into the room, so
// the bytes stay where they are until it is committed. One thread at a time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ky {

class ReadBuffer {
public:
    static constexpr std::size_t kFirstReceive = 512;
    static constexpr std::size_t kLargestReceive = 64 * 1024;
    /// A block larger than this is let go once it is empty: a long line is not kept around.
    static constexpr std::size_t kLargestKeptEmpty = 4 * kLargestReceive;

    ReadBuffer() = default;
    ~ReadBuffer();
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;

    const std::uint8_t* data() const { return bytes_ + begin_; }
    std::size_t size() const { return end_ - begin_; }
    bool empty() const { return begin_ == end_; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data()), size()}; }
    /// The block's size: what the buffer holds in memory.
    std::size_t capacity() const { return capacity_; }
    /// The room the next prepare() gives.
    std::size_t receiveSize() const { return receiveSize_; }

    /// Drops the first `n` bytes.
    void consume(std::size_t n);
    /// Room for receiveSize() more bytes at the end, to be filled and then committed; the bytes held
    /// may move. Empty when the memory cannot be had (nothing changes then).
    std::span<std::uint8_t> prepare();
    /// `n` bytes of the room were filled.
    void commit(std::size_t n);
    /// Lets everything go; only once no receive can write any more.
    void clear();

private:
    std::uint8_t* bytes_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t receiveSize_ = kFirstReceive;
    bool filling_ = false;
};

}  // namespace ky
