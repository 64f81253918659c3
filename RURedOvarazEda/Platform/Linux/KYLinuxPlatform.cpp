/*
 * Fills a Platform with the Linux adapters: some are objects made at once and shared by whoever
 * copies the Platform, the others are closures that make a queue, socket, settings store or path
 * on each call. The closures keep their own copy of the runtime folder's path, so they go on
 * working after the call that made them. Settings and packet paths both look up an app group's
 * folder through UserRuntimeFolder::appGroupFolder, and the lookup is repeated on each call, so a
 * folder that was refused once can be accepted later.
 */
#include "RURedOvarazEda/Platform/Linux/KYLinuxPlatform.h"

#include "RURedOvarazEda/Platform/KYLog.h"
#include "RURedOvarazEda/Platform/Linux/KYAsioSocket.h"
#include "RURedOvarazEda/Platform/Linux/KYBundleLocalization.h"
#include "RURedOvarazEda/Platform/Linux/KYFileSharedSettings.h"
#include "RURedOvarazEda/Platform/Linux/KYMemfdSharedMemory.h"
#include "RURedOvarazEda/Platform/Linux/KYMonotonicClock.h"
#include "RURedOvarazEda/Platform/Linux/KYProcStatmMemory.h"
#include "RURedOvarazEda/Platform/Linux/KYProcessSharedSettings.h"
#include "RURedOvarazEda/Platform/Linux/KYRandomName.h"
#include "RURedOvarazEda/Platform/Linux/KYSocketNotificationCenter.h"
#include "RURedOvarazEda/Platform/Linux/KYStaleSocketFiles.h"
#include "RURedOvarazEda/Platform/Linux/KYStderrLogSink.h"
#include "RURedOvarazEda/Platform/Linux/KYThreadSerialQueue.h"
#include "RURedOvarazEda/Platform/Linux/KYUnixPacketSocket.h"
#include "RURedOvarazEda/Platform/Linux/KYUserRuntimeFolder.h"

namespace ky {

namespace {
// Linux has no iOS version gate: the system counts as 11.0 or later.
class LinuxSystemVersion final : public SystemVersion {
public:
    bool isIOS11OrLater() override { return true; }
};
}  // namespace

// The default path is worked out once, here; the closures then keep that string for the life of
// the platform.
Platform makeLinuxPlatform() {
    return makeLinuxPlatform(UserRuntimeFolder::defaultPath());
}

Platform makeLinuxPlatform(const std::string& runtimeFolder) {
    Platform p;
    p.logSink = std::make_shared<StderrLogSink>();
    p.mediaClock = std::make_shared<MonotonicClock>();
    p.processMemory = std::make_shared<ProcStatmMemory>();
    p.systemVersion = std::make_shared<LinuxSystemVersion>();
    p.localizer = std::make_shared<BundleLocalization>();
    p.queueMaker = [](const std::string& label) -> SerialQueuePtr { return ThreadSerialQueue::make(label); };
    p.notificationCenter = std::make_shared<SocketNotificationCenter>(runtimeFolder);
    // With no name: the one store of this platform's process. A name that cannot be a folder gets a
    // store of its own, which nobody else can reach either.
    auto processStore = std::make_shared<ProcessSharedSettings>();
    // The closure shares ownership of processStore, so each opening without a name gives the same
    // object and sees the values set through the others.
    p.settingsOpener = [runtimeFolder,
                        processStore](const std::optional<std::string>& suiteName) -> SharedSettingsPtr {
        // Only an absent name leads here. An empty string counts as a name and goes on to the
        // folder lookup.
        if (!suiteName) return processStore;
        std::string refused;
        if (std::optional<std::string> folder =
                UserRuntimeFolder::appGroupFolder(runtimeFolder, *suiteName, &refused))
            return std::make_shared<FileSharedSettings>(*folder, [runtimeFolder, group = *suiteName] {
                // Repeats the lookup that found the folder and reports only whether it succeeded;
                // the store keeps the path it was given first.
                return UserRuntimeFolder::appGroupFolder(runtimeFolder, group).has_value();
            });
        // The lookup above fails both for a bad name and for an unusable folder. Asking for the
        // name alone tells the two apart, so that the reason handed to the store fits the cause.
        if (!UserRuntimeFolder::appGroupFolderName(*suiteName))
            return std::make_shared<ProcessSharedSettings>(
                "the app group name is not a plain name (1 to 128 letters, digits, '.', '_' or '-'), so no "
                "other process can share its settings; use such a name on both sides");
        return std::make_shared<ProcessSharedSettings>(
            "the folder " + refused +
            " cannot be used (another user's, not a private folder, or not writable), so no other process "
            "can reach this app group; set XDG_RUNTIME_DIR to a private folder of your own (mode 0700)");
    };
    // The delegate is passed on as a weak pointer, so the maker does not keep it alive.
    p.socketMaker = [](std::weak_ptr<AsyncSocketDelegate> delegate, SerialQueuePtr queue) -> AsyncSocketPtr {
        return AsioSocket::make(std::move(delegate), std::move(queue));
    };
    p.sharedMemory = std::make_shared<MemfdSharedMemory>();
    p.packetSocketMaker = [](std::weak_ptr<PacketSocketDelegate> delegate,
                             SerialQueuePtr queue) -> PacketSocketPtr {
        return UnixPacketSocket::make(std::move(delegate), std::move(queue));
    };
    // Short, so that the path fits a socket address under any runtime folder that the settings' fit. A
    // host makes one just before its listener starts: the files that the group's killed hosts left go then.
    p.packetPathMaker =
        [runtimeFolder](const std::optional<std::string>& appGroup) -> std::optional<std::string> {
        if (!appGroup) return std::nullopt;
        // No reason is asked for here: the caller just gets no path.
        const std::optional<std::string> folder = UserRuntimeFolder::appGroupFolder(runtimeFolder, *appGroup);
        if (!folder) return std::nullopt;
        constexpr std::string_view kPrefix = "link-", kSuffix = ".sock";
        if (const std::size_t removed = sweepStaleSocketFiles(*folder, kPrefix, kSuffix))
            KYLog("Removed %zu socket files that ended hosts left in %@", removed, *folder);
        // Gives a path such as <folder>/link-<random part>.sock and creates nothing there. The
        // prefix and suffix are the ones handed to the sweep, so change them in both places
        // together.
        return *folder + "/" + std::string(kPrefix) + randomNamePart() + std::string(kSuffix);
    };
    return p;
}

}  // namespace ky
