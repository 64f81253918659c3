/*
 * Brings up a PipeWire connection in steps and takes it down again. connect stores each handle in
 * the object as it is made, so an early return lets the destructor undo just what exists, told by
 * the null pointers.
 */
#include "PipeWireLoop.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ky::demo {

std::unique_ptr<PipeWireLoop> PipeWireLoop::connect(const char* threadName, int remoteFd,
                                                    std::string& error) {
    pw_init(nullptr, nullptr);
    std::unique_ptr<PipeWireLoop> self(new PipeWireLoop);
    if (!(self->loop_ = pw_thread_loop_new(threadName, nullptr))) {
        // remoteFd is owned from the call on, so failures before pw_context_connect_fd close it
        // here; that call takes it over.
        if (remoteFd >= 0) ::close(remoteFd);
        error = "cannot make PipeWire's thread";
        return nullptr;
    }
    if (!(self->context_ = pw_context_new(pw_thread_loop_get_loop(self->loop_), nullptr, 0))) {
        if (remoteFd >= 0) ::close(remoteFd);
        error = "cannot make a PipeWire context";
        return nullptr;
    }
    if (pw_thread_loop_start(self->loop_) < 0) {
        if (remoteFd >= 0) ::close(remoteFd);
        error = "cannot start PipeWire's thread";
        return nullptr;
    }
    // Declared after self, so a failed return unlocks before the destructor locks and stops the
    // loop.
    Lock lock(*self);
    self->core_ = remoteFd >= 0 ? pw_context_connect_fd(self->context_, remoteFd, nullptr, 0)
                                : pw_context_connect(self->context_, nullptr, 0);
    if (!self->core_) {
        error = std::string("no PipeWire daemon to connect to: ") + std::strerror(errno);
        return nullptr;
    }
    return self;
}

PipeWireLoop::~PipeWireLoop() {
    if (loop_) {
        pw_thread_loop_lock(loop_);
        if (core_) pw_core_disconnect(core_);
        pw_thread_loop_unlock(loop_);
        // Stopping joins the loop's thread, which may itself need the lock, hence the unlock
        // first.
        pw_thread_loop_stop(loop_);
    }
    if (context_) pw_context_destroy(context_);
    if (loop_) pw_thread_loop_destroy(loop_);
    pw_deinit();
}

}  // namespace ky::demo
