// A program outside the build tree that includes the installed umbrella header and links the library.
#include <RURedOvarazEda.h>

#include <cstdio>

int main() {
    ky::FrameMessage m = ky::buildFrameMessage(ky::makeAudioHeader(48000, 4), ky::Data::copy("abcd", 4));
    std::printf("%s %.1f %zu\n", RURedOvarazEdaVersionString, RURedOvarazEdaVersionNumber, m.size());
    return m.size() > 4 && RURedOvarazEdaVersionNumber == 2.0 ? 0 : 1;
}
