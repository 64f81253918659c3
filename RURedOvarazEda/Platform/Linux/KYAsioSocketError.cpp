/*
 * Builds the Error values an AsioSocket reports, from its own code and text or from what asio
 * returned.
 */
#include "RURedOvarazEda/Platform/Linux/KYAsioSocketError.h"

namespace ky {

namespace {
constexpr const char* kErrorDomain = "ky.AsyncSocket";
}

Error asioSocketError(AsioSocketErrorCode code, std::string description) {
    return Error::withDescription(kErrorDomain, static_cast<std::int64_t>(code), std::move(description));
}

Error asioSocketError(const asio::error_code& ec) {
    // Resolver failures and end of file have asio categories of their own and so get kErrorDomain.
    bool posix = ec.category() == asio::system_category();
    return Error::withDescription(posix ? "NSPOSIXErrorDomain" : kErrorDomain, ec.value(), ec.message());
}

}  // namespace ky
