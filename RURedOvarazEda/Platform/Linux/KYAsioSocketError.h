#pragma once
// The errors an AsioSocket reports: its own, in the "ky.AsyncSocket" domain, and those asio gives, in the
// system's POSIX domain when they are system errors.

#include <cstdint>
#include <string>

#include "RURedOvarazEda/Core/KYError.h"
#include "RURedOvarazEda/Platform/Linux/KYAsio.h"

namespace ky {

enum class AsioSocketErrorCode : std::int64_t {
    BadConfig = 1,
    BadParam = 2,
    ReadTimeout = 4,
    WriteTimeout = 5,
    ReadMaxedOut = 6,
    Closed = 7,
    NoMemory = 8,
};

Error asioSocketError(AsioSocketErrorCode code, std::string description);
Error asioSocketError(const asio::error_code& ec);

}  // namespace ky
