#pragma once
// The settings file of an app group's folder: settings.json, one version of the store, replaced whole by
// a writer that holds settings.lock, and read without a lock (see KYFileSharedSettings.h). Other
// processes of the user write it, so reading it trusts nothing. Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "RURedOvarazEda/Core/KYValue.h"

namespace ky {

inline constexpr const char* kSettingsStoreName = "settings.json";

/// One version of the store: values and journal entries hold encoded values (KYSettingsValueCodec.h).
struct SettingsVersion {
    std::string id;  // made when the store is first written; a store made anew has another
    std::int64_t seq = 0;
    Value::Dictionary values;
    Value::Array changes;  // [seq, key, value or null], oldest first
};

/// One journal entry; a malformed one reads as seq 0.
struct SettingsChange {
    std::int64_t seq = 0;
    std::string key;
    Value value;
};
SettingsChange settingsChangeAt(const Value& entry);

/// The version a file's text holds; nothing when it is not one.
std::optional<SettingsVersion> parseSettingsVersion(std::string_view text);
/// The store's version at `path`: a missing file is an empty store; an unreadable one is logged and read
/// as empty.
SettingsVersion readSettingsVersion(const std::string& path);
/// Writes `version` beside the store of `folder` and renames it over the store. The caller holds the lock.
bool replaceSettingsStore(const std::string& folder, const SettingsVersion& version);

/// The writers' lock: an exclusive flock on a file of its own, so that readers never wait.
class SettingsStoreLock {
public:
    explicit SettingsStoreLock(const std::string& folder);
    ~SettingsStoreLock();
    SettingsStoreLock(const SettingsStoreLock&) = delete;
    SettingsStoreLock& operator=(const SettingsStoreLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

}  // namespace ky
