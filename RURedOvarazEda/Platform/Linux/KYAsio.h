#pragma once
// asio as this library's sources include it (never <asio.hpp> directly), so that every one of them
// sees the same settings.

// ThreadSanitizer cannot follow asio's fences around handler calls; every handler also passes through
// asio's mutex-guarded queues, which it does follow, so its builds go without the fences.
#if defined(__SANITIZE_THREAD__)
#define ASIO_DISABLE_FENCED_BLOCK
#endif

#include <asio.hpp>
