#pragma once
// ky::FileSharedSettings: an app group's settings, shared by every process of the user that opens the
// group's folder. Any thread; change handlers run on the store's delivery thread.
//
// The store is one JSON file, settings.json (0600), replaced whole on every change: a writer takes an
// exclusive flock on settings.lock, reads the file, writes the new version to settings.json.tmp,
// fsyncs it and renames it over settings.json. Readers take no lock: a rename is atomic, so every read
// sees one whole version, and a writer killed at any instant leaves the old version or the new one. The
// file carries a change counter and its latest changes, so that observers see each change in order,
// also those of other processes; they learn of a new version from inotify's report of the rename.
//
// The file never holds more than kMaxSettingsFileBytes (KYSettingsStoreFile.h): a writer drops the
// oldest changes to stay within it, and a reader takes a larger file (or one that is not a store) as
// empty, so whatever another process left there, a read costs the same. The next write replaces such a
// file whole.
//
// A folder removed while processes use it (rm -rf of the runtime folder) comes back: the next write
// makes it again, and a watch whose folder went looks for it every second and then reports what changed.
//
// Values keep their kind through the file: data is written as base64 under a one-key dictionary
// {"$data": ...}, and dictionary keys that start with '$' get one more '$' so that no dictionary is
// taken for data. As in any JSON text, strings that are not UTF-8 have their bad bytes replaced and a
// double that is not finite reads back as null. Values nested deeper than 48 levels are refused.

#include <functional>
#include <memory>
#include <string>

#include "RURedOvarazEda/Core/KYMutex.h"
#include "RURedOvarazEda/Platform/KYSharedSettings.h"
#include "RURedOvarazEda/Platform/Linux/KYSettingsObservers.h"

namespace ky {

class SettingsStoreReader;

class FileSharedSettings final : public SharedSettings {
public:
    /// Makes the group's folder again, with every check of its first making; false, logged, when it
    /// cannot.
    using FolderMaker = std::function<bool()>;

    /// The store of the group whose private folder is `folder` (see UserRuntimeFolder::appGroupFolder);
    /// `remakeFolder` makes that folder again once it was found removed.
    FileSharedSettings(std::string folder, FolderMaker remakeFolder);
    ~FileSharedSettings() override;
    FileSharedSettings(const FileSharedSettings&) = delete;
    FileSharedSettings& operator=(const FileSharedSettings&) = delete;

    /// Reads the file as it is now: what any process set last.
    Value objectForKey(const std::string& key) override;
    /// True once the new version has replaced the file. A write that finds the folder removed makes it
    /// again, says so in one line, and tries once more. A failure (disk full, folder unusable, a value
    /// nested too deep, values that together would not fit the file) is logged, returns false and
    /// leaves the file as it was.
    bool setValue(const Value& value, const std::string& key) override;
    bool removeObjectForKey(const std::string& key) override;
    /// Starts the store's watch of its folder on the first observation.
    ObservationId addObserver(const std::string& key, ChangeHandler handler) override;
    void removeObserver(ObservationId id) override;

private:
    struct Watch;
    enum class Outcome { Written, FolderGone, Failed };  // Failed is logged, FolderGone not yet
    Outcome writeChange(const Value& encoded, const std::string& key);

    const std::string folder_;
    const FolderMaker remakeFolder_;
    const std::shared_ptr<SettingsStoreReader> reader_;
    const std::shared_ptr<SettingsObservers> observers_;
    Mutex watchMutex_;
    std::unique_ptr<Watch> watch_ KY_GUARDED_BY(watchMutex_);
};

}  // namespace ky
