#pragma once
// ky::webrtc::MainLoop: a GLib main loop on a thread of its own and a context of its own, on which the
// viewer server's HTTP side, its timers and everything it hears from GStreamer run, one thing at a time.

#include <glib.h>

#include <functional>
#include <thread>

namespace ky::webrtc {

class MainLoop {
public:
    MainLoop();
    /// Stops the loop and joins its thread; work posted and not run is dropped.
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    GMainContext* context() const { return context_; }
    /// Runs `work` on the loop's thread, after what runs there now; from any thread.
    void post(std::function<void()> work);
    /// Runs `work` on the loop's thread and waits for it; never from the loop's thread.
    void runSync(const std::function<void()>& work);
    /// Runs `work` on the loop's thread every `milliseconds`, until the loop ends.
    void every(unsigned milliseconds, std::function<void()> work);
    /// Runs `work` on the loop's thread once, `milliseconds` from now.
    void after(unsigned milliseconds, std::function<void()> work);

private:
    GMainContext* const context_;
    GMainLoop* const loop_;
    std::thread thread_;
};

}  // namespace ky::webrtc
