#pragma once
// The helper program's side of a PeerProcess line: commands come in on stdin, one per line; replies
// and events go out on stdout, one whole line per write, from any thread.

#include <optional>
#include <string>

namespace ky::test {

class PeerChannel {
public:
    static constexpr const char* kReply = "reply ";
    static constexpr const char* kEvent = "event ";

    /// Also makes sure a helper left behind by a test that died cannot outlive it for long.
    static void start();
    /// The next command, or nothing at the end of the input.
    static std::optional<std::string> command();
    static void reply(const std::string& text);
    static void event(const std::string& text);
};

}  // namespace ky::test
