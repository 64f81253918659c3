/*
 * Runs a GLib main loop on its own thread and turns each std::function into a source on its
 * context. Posted work, timers and delays share one helper and differ in the kind of source and
 * whether it repeats; runSync() is a post plus a promise.
 */
#include "KYWebRtcLoop.h"

#include <future>

namespace ky::webrtc {

namespace {

using Work = std::function<void()>;

// Takes over the caller's reference to `source`. The heap copy of `work` is freed by the destroy
// notify, so it goes even if it never ran.
void attach(GMainContext* context, GSource* source, Work work, bool repeat) {
    g_source_set_callback(source,
                          repeat ? static_cast<GSourceFunc>([](gpointer w) -> gboolean {
                              (*static_cast<Work*>(w))();
                              return G_SOURCE_CONTINUE;
                          })
                                 : static_cast<GSourceFunc>([](gpointer w) -> gboolean {
                                       (*static_cast<Work*>(w))();
                                       return G_SOURCE_REMOVE;
                                   }),
                          new Work(std::move(work)), [](gpointer w) { delete static_cast<Work*>(w); });
    g_source_attach(source, context);
    g_source_unref(source);
}

}  // namespace

MainLoop::MainLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
}

MainLoop::~MainLoop() {
    // Quit is posted, not called: a quit made before the new thread reaches g_main_loop_run would
    // be lost, and join() would wait forever.
    post([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void MainLoop::post(Work work) {
    // Idle sources have lower priority than timeouts, so a timer that is due runs ahead of posted
    // work.
    attach(context_, g_idle_source_new(), std::move(work), false);
}

void MainLoop::runSync(const Work& work) {
    std::promise<void> done;
    post([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

void MainLoop::every(unsigned milliseconds, Work work) {
    attach(context_, g_timeout_source_new(milliseconds), std::move(work), true);
}

void MainLoop::after(unsigned milliseconds, Work work) {
    attach(context_, g_timeout_source_new(milliseconds), std::move(work), false);
}

}  // namespace ky::webrtc
