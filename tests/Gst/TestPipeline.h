#pragma once
// A pipeline of the plugin's tests, run in this process: parsed from a gst-launch description, played,
// its appsink "sink" pulled and its bus read within bounds, set to NULL and freed at the end. The plugin
// is loaded from the build tree once, in this process, so a sanitizer build checks it too.

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>

namespace ky::gst::test {

/// Initialises GStreamer and loads the plugin being built.
class GstWithPlugin : public ::testing::Environment {
public:
    void SetUp() override {
        gst_init(nullptr, nullptr);
        GError* error = nullptr;
        GstPlugin* plugin = gst_plugin_load_file(KY_GST_PLUGIN_FILE, &error);
        ASSERT_NE(plugin, nullptr) << (error ? error->message : "no error");
        gst_object_unref(plugin);
    }
};

class TestPipeline {
public:
    explicit TestPipeline(const std::string& description) {
        GError* error = nullptr;
        pipeline_ = gst_parse_launch(description.c_str(), &error);
        EXPECT_EQ(error, nullptr) << description << ": " << (error ? error->message : "");
        if (error) g_error_free(error);
        if (!pipeline_) return;
        bus_ = gst_element_get_bus(pipeline_);
        sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
    }
    ~TestPipeline() {
        if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_NULL);
        if (sink_) gst_object_unref(sink_);
        if (bus_) gst_object_unref(bus_);
        if (pipeline_) gst_object_unref(pipeline_);
    }
    TestPipeline(const TestPipeline&) = delete;
    TestPipeline& operator=(const TestPipeline&) = delete;

    GstElement* element() const { return pipeline_; }
    GstElement* byName(const char* name) const {
        GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline_), name);
        if (e) gst_object_unref(e);  // the bin keeps it
        return e;
    }

    /// Plays; false when the state change failed at once.
    bool play() {
        return pipeline_ && gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    }

    /// The next sample of the appsink "sink", waiting `seconds` at most; null at EOS or on timeout.
    GstSample* pull(double seconds) const {
        return gst_app_sink_try_pull_sample(GST_APP_SINK(sink_),
                                            static_cast<GstClockTime>(seconds * GST_SECOND));
    }
    bool sinkAtEos() const { return gst_app_sink_is_eos(GST_APP_SINK(sink_)); }

    /// The first EOS or error on the bus within `seconds`; null when none came. The caller unrefs it.
    GstMessage* awaitEnd(double seconds) const {
        return gst_bus_timed_pop_filtered(bus_, static_cast<GstClockTime>(seconds * GST_SECOND),
                                          static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    }

private:
    GstElement* pipeline_ = nullptr;
    GstBus* bus_ = nullptr;
    GstElement* sink_ = nullptr;
};

}  // namespace ky::gst::test
