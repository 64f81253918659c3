#pragma once
// The viewer page ky-host serves at "/": viewer.html, built in.

#include <string>

namespace ky::webrtc {

const std::string& viewerPage();

}  // namespace ky::webrtc
