/*
 * Works on parsed SDP in both directions: it finds a codec's payload type by pairing rtpmap lines
 * with their fmtp lines, and completes an answer with candidates and SSRCs. The answer is edited
 * on a private copy, candidates first and then a pass over each media section, before it is turned
 * into text.
 */
#include "KYWebRtcSdp.h"

#include <strings.h>

#include <cstdio>
#include <string_view>

namespace ky::webrtc {

namespace {

// The fmtp line of payload type `pt` in `m`; empty when it has none.
std::string fmtpOf(const GstSDPMedia* m, int pt) {
    // The trailing space makes the match exact: "9 " does not match a line that starts with "96 ".
    const std::string prefix = std::to_string(pt) + " ";
    for (guint a = 0; a < gst_sdp_media_attributes_len(m); ++a) {
        const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(m, a);
        if (g_strcmp0(attribute->key, "fmtp") == 0 && attribute->value &&
            std::string_view(attribute->value).substr(0, prefix.size()) == prefix)
            return attribute->value;
    }
    return {};
}

// Whether `media` names `ssrc` already (webrtcbin does, its retransmission SSRC beside it, once it knows
// the stream's caps).
bool namesSsrc(const GstSDPMedia* media, guint32 ssrc) {
    const std::string prefix = std::to_string(ssrc) + " ";
    for (guint at = 0; at < gst_sdp_media_attributes_len(media); ++at) {
        const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, at);
        if (g_strcmp0(attribute->key, "ssrc") == 0 && attribute->value &&
            std::string_view(attribute->value).substr(0, prefix.size()) == prefix)
            return true;
    }
    return false;
}

}  // namespace

std::optional<int> payloadTypeOf(const GstSDPMessage& sdp, const char* media, const char* encoding,
                                 const std::vector<const char*>& fmtpNeeds) {
    for (guint i = 0; i < gst_sdp_message_medias_len(&sdp); ++i) {
        const GstSDPMedia* m = gst_sdp_message_get_media(&sdp, i);
        if (g_strcmp0(gst_sdp_media_get_media(m), media) != 0) continue;
        for (guint a = 0; a < gst_sdp_media_attributes_len(m); ++a) {
            const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(m, a);
            if (g_strcmp0(attribute->key, "rtpmap") != 0 || !attribute->value) continue;
            int pt = -1;
            char name[64] = {};
            // "96 VP8/90000" gives pt 96 and name "VP8". The width of 63 leaves room for the
            // terminator in `name`, and a line that does not yield both parts is skipped.
            if (std::sscanf(attribute->value, "%d %63[^/]", &pt, name) != 2 ||
                strcasecmp(name, encoding) != 0)
                continue;
            const std::string fmtp = fmtpOf(m, pt);
            bool fits = true;
            // A plain, case-sensitive substring search. With no needs any payload type of the
            // codec fits; one without an fmtp line fails a non-empty need, and the search goes on
            // to the next rtpmap.
            for (const char* need : fmtpNeeds) fits = fits && fmtp.find(need) != std::string::npos;
            if (fits) return pt;
        }
        // The first section of this kind decides; a later one is not searched.
        return std::nullopt;
    }
    return std::nullopt;
}

std::string answerWithCandidates(const GstSDPMessage& answer, const std::vector<Candidate>& candidates,
                                 const std::vector<Sender>& senders) {
    GstSDPMessage* copy = nullptr;
    gst_sdp_message_copy(&answer, &copy);
    constexpr std::string_view kPrefix = "candidate:";
    for (const Candidate& c : candidates) {
        // A candidate whose index lies past the last section has nowhere to go and is left out.
        if (c.mlineIndex >= gst_sdp_message_medias_len(copy)) continue;
        std::string_view value = c.text;
        // The attribute's key already supplies "candidate:"; kept in the value, it would come out
        // twice on the line.
        if (value.substr(0, kPrefix.size()) == kPrefix) value.remove_prefix(kPrefix.size());
        gst_sdp_media_add_attribute(const_cast<GstSDPMedia*>(gst_sdp_message_get_media(copy, c.mlineIndex)),
                                    "candidate", std::string(value).c_str());
    }
    for (guint i = 0; i < gst_sdp_message_medias_len(copy); ++i) {
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(copy, i));
        // Added after all candidates are in, so it follows them in the section. A null value
        // writes the bare attribute, with no colon.
        gst_sdp_media_add_attribute(media, "end-of-candidates", nullptr);
        for (const Sender& sender : senders) {
            if (sender.media != gst_sdp_media_get_media(media) || namesSsrc(media, sender.ssrc)) continue;
            // Walks backwards because a removal shifts the attributes after it: taking out index 5
            // leaves 0 to 4 in place. Testing before the decrement also keeps the unsigned index
            // from wrapping in a section with no attributes.
            for (guint at = gst_sdp_media_attributes_len(media); at-- > 0;) {
                const char* key = gst_sdp_media_get_attribute(media, at)->key;
                if (g_strcmp0(key, "ssrc") == 0 || g_strcmp0(key, "ssrc-group") == 0)
                    gst_sdp_media_remove_attribute(media, at);
            }
            const std::string ssrc = std::to_string(sender.ssrc);
            gst_sdp_media_add_attribute(media, "ssrc", (ssrc + " cname:ky-host").c_str());
            // Both media use the stream id "ky-host" with track ids of their own, such as
            // "ky-host-video", so the browser can group picture and sound in one stream.
            gst_sdp_media_add_attribute(media, "ssrc",
                                        (ssrc + " msid:ky-host ky-host-" + sender.media).c_str());
        }
    }
    gchar* text = gst_sdp_message_as_text(copy);
    std::string result = text ? text : "";
    g_free(text);
    gst_sdp_message_free(copy);
    return result;
}

}  // namespace ky::webrtc
