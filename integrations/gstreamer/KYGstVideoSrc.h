#pragma once
// kyhostsrc: the shared screen as a live source of packed I420 buffers, one per frame the host receives.

#include <gst/base/gstpushsrc.h>

G_BEGIN_DECLS

GType ky_host_src_get_type(void);

G_END_DECLS
