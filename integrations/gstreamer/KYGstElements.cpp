/*
 * Registers both sources at rank none, so autoplugging passes over them; the second is tried only
 * if the first succeeds.
 */
#include "KYGstElements.h"

#include "KYGstAudioSrc.h"
#include "KYGstVideoSrc.h"

namespace ky::gst {

bool registerElements(GstPlugin* plugin) {
    return gst_element_register(plugin, "kyhostsrc", GST_RANK_NONE, ky_host_src_get_type()) &&
           gst_element_register(plugin, "kyhostaudiosrc", GST_RANK_NONE, ky_host_audio_src_get_type());
}

}  // namespace ky::gst
