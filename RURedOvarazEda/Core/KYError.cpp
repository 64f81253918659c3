/*
 * Builds errors carrying a readable description and renders an error as one line of text, quoting
 * a reason from the user info before listing its entries.
 */
#include "RURedOvarazEda/Core/KYError.h"

namespace ky {

Error Error::withDescription(std::string domain, std::int64_t code, std::string description) {
    Error error{std::move(domain), code, Value(Value::Dictionary{})};
    error.userInfo.set(kLocalizedDescriptionKey, std::move(description));
    return error;
}

std::string Error::description() const {
    std::string out = "Error Domain=" + domain + " Code=" + std::to_string(code);
    const Value* reason = userInfo.find(kLocalizedDescriptionKey);
    // A description wins; an error with only a failure reason, like the host's stop request, is
    // quoted from that.
    if (!reason) reason = userInfo.find(kLocalizedFailureReasonErrorKey);
    if (reason) out += " \"" + reason->stringValue() + "\"";
    // With no entries the part is left out: domain "D", code 3 gives Error Domain=D Code=3.
    if (!userInfo.dictionaryValue().empty()) {
        out += " UserInfo={";
        bool first = true;
        for (const auto& [key, value] : userInfo.dictionaryValue()) {
            if (!first) out += ", ";
            out += key + "=" + value.description();
            first = false;
        }
        out += "}";
    }
    return out;
}

}  // namespace ky
