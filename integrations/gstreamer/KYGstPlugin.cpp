// The "kyhost" plugin: registers kyhostsrc and kyhostaudiosrc.

#include <gst/gst.h>

#include "KYGstElements.h"

namespace {

gboolean registerElements(GstPlugin* plugin) {
    return ky::gst::registerElements(plugin);
}

}  // namespace

// GST_PLUGIN_DEFINE expands to code that uses PACKAGE, so this must come first.
#define PACKAGE "RURedOvarazEda"
// The name kyhost is a bare token that the macro turns into a string.
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, kyhost,
                  "The shared screen and its audio, from this process's screen-sharing host",
                  registerElements, KY_PLUGIN_VERSION, "unknown", "RURedOvarazEda", "RURedOvarazEda")
