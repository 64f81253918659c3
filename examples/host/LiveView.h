#pragma once
// LiveView: ky-host's window (SDL2). It shows the newest frame as the library delivered it, turned by the
// frame object's rotation (degrees clockwise, to stand the picture upright) and fitted into the window
// with its aspect kept, and puts the frames per second and the latency of the last second in the title.
// offer() takes frames on the library's socket queue and only keeps the newest; everything else (SDL's
// window, its events, the drawing) runs on the main thread, in step().

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "RURedOvarazEda/Core/KYValue.h"
#include "RURedOvarazEda/Host/KYScreenShareVideoFrame.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

namespace ky::demo {

class LiveView {
public:
    /// Opens the window titled "ky-host - `appGroup`"; nothing (and `error` set) without a display.
    static std::shared_ptr<LiveView> open(const std::string& appGroup, std::string& error);
    /// Closes the window if close() did not.
    ~LiveView();
    LiveView(const LiveView&) = delete;
    LiveView& operator=(const LiveView&) = delete;

    /// Any thread: one video message; `nowMs` is the media clock at delivery.
    void offer(const Value& message, double nowMs);
    /// Main thread: handles the window's events and draws the newest frame. False once the window was
    /// closed.
    bool step(double nowSeconds);
    /// Main thread: closes the window; offer() may still be called, step() does nothing any more.
    void close();

private:
    LiveView(std::string appGroup, SDL_Window* window, SDL_Renderer* renderer);
    bool upload(const KYScreenShareVideoFrame& frame);
    void draw();
    void updateTitle(double nowSeconds);

    const std::string appGroup_;
    SDL_Window* window_;
    SDL_Renderer* renderer_;
    SDL_Texture* texture_ = nullptr;
    int textureWidth_ = 0, textureHeight_ = 0;
    std::uint64_t rotation_ = 0;
    bool sizedToFrame_ = false;

    std::mutex mutex_;  // the newest frame and the second's counts, shared with offer()
    std::shared_ptr<KYScreenShareVideoFrame> newest_;
    std::uint64_t framesInSecond_ = 0;
    double latencySumMs_ = 0;

    double secondStartedAt_ = 0;
    double framesPerSecond_ = 0;
    std::optional<double> latencyMs_;
};

}  // namespace ky::demo
