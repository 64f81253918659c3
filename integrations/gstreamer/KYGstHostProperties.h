#pragma once
// The properties both elements take, which say how the process's one host is set up ("app-group",
// "debug") and what it has received ("stats"), and joining the host with them when an element starts.

#include <gst/gst.h>

#include <memory>

#include "KYGstHostHub.h"

namespace ky::gst {

/// Installs "app-group", "debug" and the read-only "stats" on `klass`, as property ids 1 to 3.
void installHostProperties(GObjectClass* klass);
/// Stores property `id` into `settings`; false for an id that is not one of them.
bool setHostProperty(HostSettings& settings, guint id, const GValue* value);
bool getHostProperty(const HostSettings& settings, guint id, GValue* value);

/// Attaches `listener` to the host for `settings`; false after posting an element error that says why not.
bool attachToHost(GstElement* element, const HostSettings& settings, std::shared_ptr<HostListener> listener);

}  // namespace ky::gst
