// The other process of the notification tests: it observes and posts on the real center over the
// runtime folder given as its argument, as the test's commands say, and reports what it receives.
//
//   observe NAME | remove NAME | post NAME | postmany PREFIX COUNT | observemany PREFIX COUNT
//   echo FROM TO   (on each FROM, post TO)

#include <map>
#include <mutex>
#include <sstream>

#include "RURedOvarazEda/Platform/Linux/KYLinuxPlatform.h"
#include "Support/PeerChannel.h"

using ky::test::PeerChannel;

namespace {

std::mutex g_echoMutex;
std::map<std::string, std::string> g_echoes;
int g_observer;  // the observer pointer's target

void received(ky::NotificationCenter& center, void*, const std::string& name, const void*, const ky::Value*) {
    PeerChannel::event("got " + name);
    std::string reply;
    {
        std::lock_guard lock(g_echoMutex);
        if (auto it = g_echoes.find(name); it != g_echoes.end()) reply = it->second;
    }
    if (!reply.empty()) center.postNotification(reply);
}

}  // namespace

int main(int argc, char** argv) {
    PeerChannel::start();
    if (argc < 2) return 2;
    ky::Platform platform = ky::makeLinuxPlatform(argv[1]);
    ky::NotificationCenter& center = *platform.notificationCenter;
    while (std::optional<std::string> line = PeerChannel::command()) {
        std::istringstream in(*line);
        std::string verb, name, other;
        int count = 0;
        in >> verb >> name;
        if (verb == "observe") {
            center.addObserver(&g_observer, &received, name);
        } else if (verb == "remove") {
            center.removeObserver(&g_observer, name);
        } else if (verb == "post") {
            center.postNotification(name);
        } else if (verb == "postmany" && in >> count) {
            for (int i = 0; i < count; ++i) center.postNotification(name + "." + std::to_string(i));
        } else if (verb == "observemany" && in >> count) {
            for (int i = 0; i < count; ++i)
                center.addObserver(&g_observer, &received, name + "." + std::to_string(i));
        } else if (verb == "echo" && in >> other) {
            {
                std::lock_guard lock(g_echoMutex);
                g_echoes[name] = other;
            }
            center.addObserver(&g_observer, &received, name);
        } else {
            PeerChannel::reply("unknown " + *line);
            continue;
        }
        PeerChannel::reply("ok");
    }
    center.removeEveryObserver(&g_observer);
    return 0;
}
