// The "kyhost" plugin: registers kyhostsrc and kyhostaudiosrc.

#include <gst/gst.h>

#include "KYGstAudioSrc.h"
#include "KYGstVideoSrc.h"

namespace {

gboolean registerElements(GstPlugin* plugin) {
    return gst_element_register(plugin, "kyhostsrc", GST_RANK_NONE, ky_host_src_get_type()) &&
           gst_element_register(plugin, "kyhostaudiosrc", GST_RANK_NONE, ky_host_audio_src_get_type());
}

}  // namespace

#define PACKAGE "RURedOvarazEda"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, kyhost,
                  "The shared screen and its audio, from this process's screen-sharing host",
                  registerElements, KY_PLUGIN_VERSION, "unknown", "RURedOvarazEda", "RURedOvarazEda")
