#pragma once
// ky::Error: the error object of the design (NSError): a domain, a code and a user-info dictionary.

#include <cstdint>
#include <string>
#include <type_traits>

#include "RURedOvarazEda/Core/KYValue.h"
#include "RURedOvarazEda/KYExport.h"

namespace ky {

/// The user-info key for a failure reason (NSLocalizedFailureReasonErrorKey).
inline constexpr const char* kLocalizedFailureReasonErrorKey = "NSLocalizedFailureReason";
/// The user-info key for a readable description of the error.
inline constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";

struct KY_EXPORT Error {
    std::string domain;
    std::int64_t code = 0;
    Value userInfo;  // a dictionary, or null

    /// An error whose user info holds only a description.
    static Error withDescription(std::string domain, std::int64_t code, std::string description);
    /// The same with a code of one of the named code enums (KYErrorDomains.h).
    template <typename Code>
    requires std::is_enum_v<Code>
    static Error withDescription(std::string domain, Code code, std::string description) {
        return withDescription(std::move(domain), static_cast<std::int64_t>(code), std::move(description));
    }

    /// As the log's %@ prints it: `Error Domain=<domain> Code=<code> "<reason>" UserInfo={...}`.
    std::string description() const;
};

}  // namespace ky
