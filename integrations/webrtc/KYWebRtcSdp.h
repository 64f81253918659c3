#pragma once
// What the viewer server reads from a browser's offer and writes into its answer: the payload type the
// offer gives a codec, and the answer with the host's candidates in it (the browser gets no others: there
// is no trickling).

#include <gst/sdp/sdp.h>

#include <optional>
#include <string>
#include <vector>

namespace ky::webrtc {

/// A candidate as webrtcbin gathers it: the index of its media and its "candidate:..." text.
struct Candidate {
    unsigned mlineIndex = 0;
    std::string text;
};

/// The first payload type the first `media` ("video", "audio") section gives `encoding` ("VP8", "opus";
/// case ignored) in its rtpmap lines whose fmtp line says each of `fmtpNeeds`; none when there is none.
std::optional<int> payloadTypeOf(const GstSDPMessage& sdp, const char* media, const char* encoding,
                                 const std::vector<const char*>& fmtpNeeds = {});

/// What the host sends in a media section of the answer: "video" or "audio", and the SSRC.
struct Sender {
    std::string media;
    guint32 ssrc = 0;
};

/// `answer` as text, each candidate added to its media section, each section ending its candidates, and
/// each section naming its sender's SSRC, the one its payloader sends with: webrtcbin knows that one only
/// once the stream's caps came (before, it names one of its own, or none, which are replaced), and a
/// browser shows no track the packets of an SSRC its answer did not name.
std::string answerWithCandidates(const GstSDPMessage& answer, const std::vector<Candidate>& candidates,
                                 const std::vector<Sender>& senders);

}  // namespace ky::webrtc
