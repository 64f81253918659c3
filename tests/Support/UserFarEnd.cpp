/*
 * Sends the helper process one text command per call and decodes its reply; accept() comes before
 * receive().
 */
#include "Support/UserFarEnd.h"

#include <gtest/gtest.h>

#include <vector>

#include "Support/HexText.h"

namespace ky::test {

UserFarEnd::UserFarEnd(uid_t uid)
    : helper_("UserListenerPeer", std::vector<std::string>{std::to_string(uid)}) {
    const std::optional<std::string> reply = helper_.ask("listen");
    // "port 8080" gives 8080, the prefix being five characters long.
    if (reply && reply->starts_with("port "))
        port_ = static_cast<std::uint16_t>(std::stoi(reply->substr(5)));
    else
        ADD_FAILURE() << "the far end of uid " << uid << " is not listening: " << reply.value_or("no reply");
}

bool UserFarEnd::accept() {
    // No reply leaves the optional empty, which compares unequal, so that too is false.
    return helper_.ask("accept", 2 * kPatience) == "accepted";  // it may wait kPatience
}

std::string UserFarEnd::receive(std::size_t count) {
    const std::string prefix = "received ";
    const std::optional<std::string> reply =
        helper_.ask("receive " + std::to_string(count), 2 * kPatience);  // it may wait kPatience
    // Hex keeps a newline among the bytes from splitting the reply line.
    if (reply && reply->starts_with(prefix)) return fromHex(reply->substr(prefix.size()));
    ADD_FAILURE() << "the far end did not say what it received: " << reply.value_or("no reply");
    return "";
}

}  // namespace ky::test
