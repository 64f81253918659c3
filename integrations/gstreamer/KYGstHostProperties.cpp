/*
 * Lets an element describe the host it wants, join it and read back what it received. Setting a
 * property changes only the element's own HostSettings; nothing reaches the host until
 * attachToHost passes them to the HostHub. Reading "stats" bypasses those settings and asks the
 * hub. The setter and getter take no lock, so the caller guards the settings against concurrent
 * use.
 */
#include "KYGstHostProperties.h"

namespace ky::gst {

namespace {
// Ids start at 1 because GObject reserves property id 0.
enum : guint { kAppGroup = 1, kDebug = 2, kStats = 3 };

// The caller owns the returned structure. The arguments are varargs read as name, GType, value
// until the nullptr, so a field's C type has to match the GType before it: nothing converts a
// mismatch.
GstStructure* statsOf(const KYScreenShareHostStatistics& s) {
    return gst_structure_new(
        "application/x-kyhost-stats", "video-frames-received", G_TYPE_UINT64, s.videoFramesReceived,
        "audio-blocks-received", G_TYPE_UINT64, s.audioBlocksReceived, "bytes-received", G_TYPE_UINT64,
        s.bytesReceived, "connections-admitted", G_TYPE_UINT64, s.connectionsAdmitted, "broadcasts-started",
        G_TYPE_UINT64, s.broadcastsStarted, "broadcasts-finished", G_TYPE_UINT64, s.broadcastsFinished,
        "broadcasts-lost", G_TYPE_UINT64, s.broadcastsLost, "latency-p50-ms", G_TYPE_DOUBLE, s.latencyP50Ms,
        "latency-p99-ms", G_TYPE_DOUBLE, s.latencyP99Ms, "latency-max-ms", G_TYPE_DOUBLE, s.latencyMaxMs,
        nullptr);
}
}  // namespace

void installHostProperties(GObjectClass* klass) {
    // GST_PARAM_MUTABLE_READY only documents that a change counts in READY or below; GObject does
    // not enforce it. A later change waits for the next start.
    const auto flags =
        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
    g_object_class_install_property(
        klass, kAppGroup,
        g_param_spec_string("app-group", "App group",
                            "The app group shared with the broadcaster (required): letters, digits, '.', '_' "
                            "and '-'. Every element of the process shares one host, so all give the same",
                            nullptr, flags));
    g_object_class_install_property(
        klass, kDebug,
        g_param_spec_boolean("debug", "Debug port",
                             "Listen on the fixed port 8982, which a debug broadcaster dials at once, "
                             "instead of a port the system chooses",
                             FALSE, flags));
    // Without the writable flag GObject refuses a write itself, which is why setHostProperty has
    // no case for this id.
    g_object_class_install_property(
        klass, kStats,
        g_param_spec_boxed(
            "stats", "Host statistics",
            "What the process's one host has received since it was made: video-frames-received, "
            "audio-blocks-received, bytes-received, connections-admitted, broadcasts-started, "
            "-finished and -lost, and the latency from a frame's conversion to its arrival over "
            "the last seconds (latency-p50-ms, -p99-ms, -max-ms)",
            GST_TYPE_STRUCTURE, static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
}

bool setHostProperty(HostSettings& settings, guint id, const GValue* value) {
    switch (id) {
        case kAppGroup: {
            const gchar* group = g_value_get_string(value);
            // The string still belongs to `value`, so it is copied. Null, the default, becomes
            // empty, which attachToHost refuses.
            settings.appGroup = group ? group : "";
            return true;
        }
        case kDebug:
            settings.debug = g_value_get_boolean(value);
            return true;
        default:
            return false;
    }
}

bool getHostProperty(const HostSettings& settings, guint id, GValue* value) {
    switch (id) {
        case kAppGroup:
            // Empty reads back as null, matching the declared default.
            g_value_set_string(value, settings.appGroup.empty() ? nullptr : settings.appGroup.c_str());
            return true;
        case kDebug:
            g_value_set_boolean(value, settings.debug);
            return true;
        case kStats:
            // Hands the new structure over to `value`; g_value_set_boxed would copy it and leak
            // this one.
            g_value_take_boxed(value, statsOf(HostHub::shared().statistics()));
            return true;
        default:
            return false;
    }
}

bool attachToHost(GstElement* element, const HostSettings& settings, std::shared_ptr<HostListener> listener) {
    if (settings.appGroup.empty()) {
        GST_ELEMENT_ERROR(element, RESOURCE, SETTINGS, ("No app group: set the \"app-group\" property"),
                          ("the broadcaster finds the host through the app group they share"));
        return false;
    }
    // A returned text means the hub refused the listener; it goes into the posted error, and false
    // makes the element's start fail.
    if (auto error = HostHub::shared().attach(settings, std::move(listener))) {
        GST_ELEMENT_ERROR(element, RESOURCE, OPEN_READ,
                          ("Cannot use the screen-sharing host: %s", error->c_str()), (nullptr));
        return false;
    }
    return true;
}

}  // namespace ky::gst
