// The other process of the shared settings tests: it opens the app group's store on the runtime folder
// and group given as its arguments, and reads, writes and observes it as the test's commands say.
//
//   set KEY JSON | get KEY | observe KEY | publish HOST PORT NOTIFICATION | hammer KEY

#include <sstream>

#include "RURedOvarazEda/Core/KYJson.h"
#include "RURedOvarazEda/Platform/Linux/KYLinuxPlatform.h"
#include "Support/PeerChannel.h"

using ky::test::PeerChannel;

int main(int argc, char** argv) {
    PeerChannel::start();
    if (argc < 3) return 2;
    ky::Platform platform = ky::makeLinuxPlatform(argv[1]);
    ky::SharedSettingsPtr store = platform.openSharedSettings(std::string(argv[2]));
    while (std::optional<std::string> line = PeerChannel::command()) {
        std::istringstream in(*line);
        std::string verb, key;
        in >> verb >> key;
        std::string rest;
        std::getline(in >> std::ws, rest);
        if (verb == "set") {
            std::optional<ky::Value> value = ky::parseJson(rest);
            if (!value) {
                PeerChannel::reply("bad json");
                continue;
            }
            PeerChannel::reply(store->setValue(*value, key) ? "ok" : "not stored");
        } else if (verb == "get") {
            PeerChannel::reply(ky::toJson(store->objectForKey(key)));
        } else if (verb == "observe") {
            store->addObserver(key, [](const std::string& changed, const ky::Value& value) {
                PeerChannel::event("changed " + changed + " " + ky::toJson(value));
            });
            PeerChannel::reply("ok");
        } else if (verb == "publish") {
            // What the host does on a broadcast start: host and port first, then the notification.
            std::istringstream args(rest);
            int port = 0;
            std::string notification;
            args >> port >> notification;
            store->setValue(key, "host");
            store->setValue(port, "port");
            platform.notificationCenter->postNotification(notification);
            PeerChannel::reply("ok");
        } else if (verb == "hammer") {
            // Rewrites the store until it is killed, each version recognisable when read back whole.
            PeerChannel::reply("started");
            for (std::int64_t i = 0;; ++i) {
                ky::Value value(ky::Value::Dictionary{});
                value.set("i", i);
                value.set("pad", std::string(4096, static_cast<char>('a' + i % 26)));
                store->setValue(value, key);
            }
        } else {
            PeerChannel::reply("unknown " + *line);
        }
    }
    return 0;
}
