// A program outside the build tree that includes the installed headers by the library's name, makes both
// entry points' singletons and links.
#include <RURedOvarazEda/Broadcast/KYScreenShareSampleHandler.h>
#include <RURedOvarazEda/Host/KYScreenShareHost.h>
#include <RURedOvarazEda/Platform/Linux/KYLinuxPlatform.h>
#include <RURedOvarazEda/RURedOvarazEda.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

int main() {
    // The adapters' files go to a folder of this run's own, so nothing outside it is touched.
    char folder[] = "/tmp/ky-consumer-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    ky::ScopedPlatform platform(ky::makeLinuxPlatform(std::string(folder) + "/run"));
    const auto host = KYScreenShareHost::sharedInstance();
    const auto handler = KYScreenShareSampleHandler::sharedInstance();
    ky::FrameMessage m = ky::buildFrameMessage(ky::makeAudioHeader(48000, 4), ky::Data::copy("abcd", 4));
    std::printf("%s %.1f %zu\n", RURedOvarazEdaVersionString, RURedOvarazEdaVersionNumber, m.size());
    const bool ok = host && host == KYScreenShareHost::sharedInstance() && handler &&
                    handler == KYScreenShareSampleHandler::sharedInstance() && m.size() > 4 &&
                    RURedOvarazEdaVersionNumber == 2.0;
    std::filesystem::remove_all(folder);
    return ok ? 0 : 1;
}
