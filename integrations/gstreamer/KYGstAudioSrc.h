#pragma once
// kyhostaudiosrc: the broadcast's mixed audio as a live source of 16-bit stereo, one buffer per 10 ms
// block the host receives.

#include <gst/gst.h>

G_BEGIN_DECLS

GType ky_host_audio_src_get_type(void);

G_END_DECLS
