/*
 * Makes, writes, reads back and orders the id and start time that tell broadcasts apart. of
 * accepts an id only in the form make produces, so a change to that form has to reach both make
 * and isIdText.
 */
#include "RURedOvarazEda/Link/KYBroadcastIdentity.h"

#include <cstdint>
#include <cstdio>
#include <random>

#include "RURedOvarazEda/Link/KYScreenShareKeys.h"
#include "RURedOvarazEda/Link/KYScreenShareNotifications.h"

namespace ky {

namespace {
constexpr std::size_t kIdDigits = 16;

bool isIdText(const std::string& text) {
    if (text.size() != kIdDigits) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}
}  // namespace

BroadcastIdentity BroadcastIdentity::make(double now) {
    std::random_device source;
    // Two 32-bit draws fill the upper and lower halves.
    const std::uint64_t bits = (static_cast<std::uint64_t>(source()) << 32) ^ source();
    char text[kIdDigits + 1];
    // Zero padding keeps the length fixed: 0x2a becomes 000000000000002a, which isIdText accepts.
    // The buffer's extra byte takes the terminating NUL.
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return {text, now};
}

std::optional<BroadcastIdentity> BroadcastIdentity::of(const Value& header) {
    const Value* id = header.find(kBroadcastIdKey);
    const Value* start = header.find(kBroadcastStartKey);
    if (!id || !id->isString() || !isIdText(id->stringValue()) || !start || !start->isNumber())
        return std::nullopt;
    return BroadcastIdentity{id->stringValue(), start->doubleValue()};
}

void BroadcastIdentity::addTo(Value& header) const {
    header.set(kBroadcastIdKey, id);
    header.set(kBroadcastStartKey, startedAt);
}

bool BroadcastIdentity::isNewerThan(const BroadcastIdentity& other) const {
    if (startedAt != other.startedAt) return startedAt > other.startedAt;
    // Ids of equal length in lower-case hex sort as text just as their numbers do. Equal
    // identities are not newer than each other.
    return id > other.id;
}

std::string broadcastNotificationName(const char* name, const std::optional<std::string>& appGroup,
                                      const std::string& broadcastId) {
    return notificationName(name, appGroup) + "#" + broadcastId;
}

}  // namespace ky
