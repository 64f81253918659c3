#pragma once
// Registers kyhostsrc and kyhostaudiosrc: with the plugin that loads them, or statically (a null plugin)
// in an app that runs them on a host it set up itself (see HostHub::followAppHost).

#include <gst/gst.h>

namespace ky::gst {

bool registerElements(GstPlugin* plugin);

}  // namespace ky::gst
