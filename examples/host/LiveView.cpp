#include "LiveView.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "RURedOvarazEda/Host/KYScreenShareHost.h"
#include "common/DisplayRetry.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace ky::demo {

namespace {

// SDL and the GL driver under it keep allocations of their own (a D-Bus connection, the driver's state)
// for the life of the process; under the leak checker what they allocate while this view calls them is
// theirs, not this program's.
struct SdlCall {
#if defined(__SANITIZE_ADDRESS__)
    SdlCall() {
        __lsan_disable();
    }
    ~SdlCall() {
        __lsan_enable();
    }
    SdlCall(const SdlCall&) = delete;
    SdlCall& operator=(const SdlCall&) = delete;
#endif
};

constexpr int kFirstWidth = 640, kFirstHeight = 360;  // until the first frame gives the window its size
// The first frame sizes the window to at most this part of the screen.
constexpr double kMostOfTheScreen = 0.9;

bool turnsSideways(std::uint64_t rotation) {
    return rotation == 90 || rotation == 270;
}

// Planes of a packed I420 frame of that size, odd sides rounded up for the chroma.
std::size_t i420Bytes(std::size_t width, std::size_t height) {
    return width * height + 2 * ((width + 1) / 2) * ((height + 1) / 2);
}

}  // namespace

std::shared_ptr<LiveView> LiveView::open(const std::string& appGroup, std::string& error) {
    [[maybe_unused]] const SdlCall sdl;
    // SIGINT and SIGTERM stay the program's (StopSignal): SDL would turn them into a quit event.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
    // Without a display SDL falls back to drawing into memory, where nobody sees the window; only a
    // user's explicit SDL_VIDEODRIVER may ask for that. A display named but not reached (it dropped the
    // connection) is asked again.
    const char* const display = std::getenv("DISPLAY");
    const bool driverChosen = std::getenv("SDL_VIDEODRIVER") != nullptr;
    auto onScreen = [] {
        const std::string driver = SDL_GetCurrentVideoDriver();
        return driver != "offscreen" && driver != "dummy";
    };
    bool initialised = false;
    connectWithRetries([&] {
        if (initialised) SDL_Quit();
        initialised = SDL_Init(SDL_INIT_VIDEO) == 0;
        return !display || (initialised && (driverChosen || onScreen()));
    });
    if (!initialised) {
        error = std::string("no display to show the view on (") + SDL_GetError() + ")";
        return nullptr;
    }
    if (!driverChosen && !onScreen()) {
        SDL_Quit();
        error = display ? std::string("no display to show the view on (cannot connect to DISPLAY=") +
                              display + ")"
                        : std::string("no display to show the view on (DISPLAY is not set)");
        return nullptr;
    }
    SDL_Window* window =
        SDL_CreateWindow(("ky-host - " + appGroup).c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                         kFirstWidth, kFirstHeight, SDL_WINDOW_RESIZABLE);
    SDL_Renderer* renderer = window ? SDL_CreateRenderer(window, -1, 0) : nullptr;
    if (window && !renderer) renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
    if (!renderer) {
        error = std::string("cannot open the view's window (") + SDL_GetError() + ")";
        if (window) SDL_DestroyWindow(window);
        SDL_Quit();
        return nullptr;
    }
    std::shared_ptr<LiveView> view(new LiveView(appGroup, window, renderer));
    view->draw();
    return view;
}

LiveView::LiveView(std::string appGroup, SDL_Window* window, SDL_Renderer* renderer)
    : appGroup_(std::move(appGroup)), window_(window), renderer_(renderer) {}

LiveView::~LiveView() {
    close();
}

void LiveView::close() {
    [[maybe_unused]] const SdlCall sdl;
    if (!window_) return;
    if (texture_) SDL_DestroyTexture(texture_);
    SDL_DestroyRenderer(renderer_);
    SDL_DestroyWindow(window_);
    SDL_Quit();
    texture_ = nullptr;
    renderer_ = nullptr;
    window_ = nullptr;
}

void LiveView::offer(const Value& message, double nowMs) {
    auto frame = KYScreenShareHost::ConvertToVideoFrame(message);
    const auto w = static_cast<std::size_t>(frame->width), h = static_cast<std::size_t>(frame->height);
    const bool whole = w > 0 && h > 0 && w <= 16384 && h <= 16384 && frame->videoData &&
                       frame->videoData->size() >= i420Bytes(w, h);
    std::lock_guard lock(mutex_);
    ++framesInSecond_;
    latencySumMs_ += nowMs - static_cast<double>(frame->timeStamp);
    if (whole) newest_ = std::move(frame);
}

bool LiveView::step(double nowSeconds) {
    [[maybe_unused]] const SdlCall sdl;
    if (!window_) return false;
    bool open = true, redraw = false;
    for (SDL_Event event; SDL_PollEvent(&event);) {
        if (event.type == SDL_QUIT ||
            (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE))
            open = false;
        else if (event.type == SDL_WINDOWEVENT)
            redraw = true;  // resized, exposed, shown: draw again at the window's size
    }
    std::shared_ptr<KYScreenShareVideoFrame> frame;
    {
        std::lock_guard lock(mutex_);
        frame.swap(newest_);
    }
    if (frame && upload(*frame)) redraw = true;
    if (redraw) draw();
    if (secondStartedAt_ == 0) secondStartedAt_ = nowSeconds;
    if (nowSeconds - secondStartedAt_ >= 1) updateTitle(nowSeconds);
    return open;
}

bool LiveView::upload(const KYScreenShareVideoFrame& frame) {
    [[maybe_unused]] const SdlCall sdl;
    if (!texture_ || textureWidth_ != frame.width || textureHeight_ != frame.height) {
        if (texture_) SDL_DestroyTexture(texture_);
        texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING,
                                     frame.width, frame.height);
        textureWidth_ = texture_ ? frame.width : 0;
        textureHeight_ = texture_ ? frame.height : 0;
        if (!texture_) return false;
    }
    const std::uint8_t* y = frame.videoData->bytes();
    const int cw = (frame.width + 1) / 2, ch = (frame.height + 1) / 2;
    const std::uint8_t* u =
        y + static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height);
    const std::uint8_t* v = u + static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch);
    if (SDL_UpdateYUVTexture(texture_, nullptr, y, frame.width, u, cw, v, cw) != 0) return false;
    rotation_ = frame.rotation;
    if (!sizedToFrame_) {
        // The first frame's size, as far as the screen has room for it; the user's resizing stays after.
        sizedToFrame_ = true;
        const double w = turnsSideways(rotation_) ? frame.height : frame.width;
        const double h = turnsSideways(rotation_) ? frame.width : frame.height;
        SDL_Rect screen{0, 0, static_cast<int>(w), static_cast<int>(h)};
        SDL_GetDisplayUsableBounds(std::max(0, SDL_GetWindowDisplayIndex(window_)), &screen);
        const double scale =
            std::min({1.0, kMostOfTheScreen * screen.w / w, kMostOfTheScreen * screen.h / h});
        SDL_SetWindowSize(window_, std::max(1, static_cast<int>(w * scale)),
                          std::max(1, static_cast<int>(h * scale)));
    }
    return true;
}

void LiveView::draw() {
    [[maybe_unused]] const SdlCall sdl;
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
    int outW = 0, outH = 0;
    if (texture_ && SDL_GetRendererOutputSize(renderer_, &outW, &outH) == 0 && outW > 0 && outH > 0) {
        // The turned picture fitted into the window; SDL turns the rectangle about its centre, so the
        // rectangle is the unturned picture's at that scale.
        const bool sideways = turnsSideways(rotation_);
        const double shownW = sideways ? textureHeight_ : textureWidth_;
        const double shownH = sideways ? textureWidth_ : textureHeight_;
        const double scale = std::min(outW / shownW, outH / shownH);
        const double w = textureWidth_ * scale, h = textureHeight_ * scale;
        const SDL_Rect target{static_cast<int>(std::lround((outW - w) / 2)),
                              static_cast<int>(std::lround((outH - h) / 2)), static_cast<int>(std::lround(w)),
                              static_cast<int>(std::lround(h))};
        SDL_RenderCopyEx(renderer_, texture_, nullptr, &target, static_cast<double>(rotation_), nullptr,
                         SDL_FLIP_NONE);
    }
    SDL_RenderPresent(renderer_);
}

void LiveView::updateTitle(double nowSeconds) {
    [[maybe_unused]] const SdlCall sdl;
    std::uint64_t frames = 0;
    double latencySum = 0;
    {
        std::lock_guard lock(mutex_);
        std::swap(frames, framesInSecond_);
        std::swap(latencySum, latencySumMs_);
    }
    framesPerSecond_ = static_cast<double>(frames) / (nowSeconds - secondStartedAt_);
    secondStartedAt_ = nowSeconds;
    if (frames > 0) latencyMs_ = latencySum / static_cast<double>(frames);
    char title[256];
    if (latencyMs_)
        std::snprintf(title, sizeof title, "ky-host - %s - %.1f fps, latency %.1f ms", appGroup_.c_str(),
                      framesPerSecond_, *latencyMs_);
    else
        std::snprintf(title, sizeof title, "ky-host - %s - waiting for frames", appGroup_.c_str());
    SDL_SetWindowTitle(window_, title);
}

}  // namespace ky::demo
