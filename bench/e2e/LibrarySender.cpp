/*
 * Drives the library's sending path and measures its header, so that a floor can send equally long
 * lines. Both use the same orientation and the target size set in the constructor, which keeps the
 * measured header that of the frames sent.
 */
#include "e2e/LibrarySender.h"

#include "RURedOvarazEda/Broadcast/KYScreen/KYSrceenVideoReceiver.h"
#include "RURedOvarazEda/Link/KYFrameMessage.h"
#include "RURedOvarazEda/Link/KYScreenShareKeys.h"

namespace ky::e2e {

LibrarySender::LibrarySender(std::shared_ptr<KYScreenShareBroadcaster> broadcaster, const Case& c)
    : broadcaster_(std::move(broadcaster)) {
    broadcaster_->options()->setTargetFrameSize({static_cast<double>(c.w), static_cast<double>(c.h)});
}

std::size_t headerLineSize(const KYScreenShareBroadcaster& broadcaster, ky::Value header) {
    const ky::Value token = broadcaster.userDefaults()->objectForKey(KYScreenShareTokenKey);
    // `header` is a copy, so the token does not reach the caller's value; without a string token
    // the line is measured as it is.
    if (token.isString()) header.set(KYScreenShareTokenKey, token);
    return ky::buildFrameMessage(header, ky::Data()).head.size();
}

std::size_t LibrarySender::headerSize(const ky::PixelBuffer& p) const {
    // A whole frame is converted just to learn the header's fields and payload size, so this call
    // belongs outside the timed part.
    ky::Data i420;
    const ky::Value info = KYSrceenVideoReceiver::createI420VideoFrameFromPixelBuffer(
        p, broadcaster_->options()->targetFrameSize(), kOrientation, &i420);
    return headerLineSize(*broadcaster_, ky::makeVideoHeader(info, i420.size()));
}

void LibrarySender::send(const ky::PixelBuffer& p) {
    (void)broadcaster_->getCurUsedMemory();  // the memory guard's one reading per frame
    broadcaster_->sendVideoFrame(p, kOrientation);
}

}  // namespace ky::e2e
