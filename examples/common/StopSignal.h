#pragma once
// StopSignal: SIGINT and SIGTERM ask the program to stop cleanly; a second one ends it at once (the
// default action). Any thread may ask.

namespace ky::demo {

class StopSignal {
public:
    /// Installs the handlers; call once, early in main.
    static void install();
    static bool requested();
    /// The signal that asked, or 0 (also when the stop came from request()).
    static int signalNumber();
    static void request();
};

}  // namespace ky::demo
