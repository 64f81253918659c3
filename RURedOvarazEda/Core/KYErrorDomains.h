#pragma once
// Every error domain the library reports, with its codes, in one place: a caller that tells errors apart
// compares with these names, never with literals. The asio socket's own domain ("ky.AsyncSocket") and the
// system's ("NSPOSIXErrorDomain") come from Platform/Linux/KYAsioSocketError.h.

#include <cstdint>

namespace ky {

/// A socket a part of the library needed could not be had or used.
inline constexpr const char* kSocketErrorDomain = "ky.socket";
enum class SocketErrorCode : std::int64_t {
    NoSocketLibrary = 1,      // the platform has no socket maker
    NoSocketMade = 2,         // the platform made none
    PeerCannotBeChecked = 3,  // the socket cannot tell who owns its peer
};

/// A connection refused by the peer check (AsyncSocket::requireSameUserPeer).
inline constexpr const char* kPeerCheckErrorDomain = "ky.peer";
enum class PeerCheckError : std::int64_t { OtherUser = 1, OwnerUnknown = 2 };

/// The shared-memory transport's link or memory refused what it was given.
inline constexpr const char* kSharedMemoryErrorDomain = "ky.shm";
enum class SharedMemoryErrorCode : std::int64_t {
    NotSealed = 1,        // a region passed that could still shrink, grow or take other seals
    WrongSize = 2,        // a region passed of another size than its announcement said
    NotSharedMemory = 3,  // what was passed is no sealable memory
    BadPacket = 4,        // a packet too large, or passing more than one region
    PeerClosed = 5,       // the other end closed the connection
};

/// The app group's shared settings could not take what the host had to publish.
inline constexpr const char* kSettingsErrorDomain = "ky.settings";
enum class SettingsErrorCode : std::int64_t { AddressNotPublished = 1 };

/// The system's secure random source failed; the code is its errno.
inline constexpr const char* kRandomErrorDomain = "ky.random";

/// A header line that is no JSON text, in the domain and code the platform's JSON reader gives it.
inline constexpr const char* kJsonErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::int64_t kJsonReadCorruptCode = 3840;

/// The error the sample handler hands the extension when the host asked it to stop: its class name as
/// the domain, code 0.
inline constexpr const char* kSampleHandlerErrorDomain = "KYScreenShareSampleHandler";
inline constexpr std::int64_t kHostRequestedStopCode = 0;

}  // namespace ky
