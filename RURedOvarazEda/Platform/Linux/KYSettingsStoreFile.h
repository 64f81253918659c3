#pragma once
// The settings file of an app group's folder: settings.json, one version of the store, replaced whole by
// a writer that holds settings.lock, and read without a lock (see KYFileSharedSettings.h). Other
// processes of the user write it, so reading it trusts nothing and never reads more than the bound.
// Any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "RURedOvarazEda/Core/KYValue.h"

namespace ky {

inline constexpr const char* kSettingsStoreName = "settings.json";

/// The largest settings file read or written: far above what the library stores (a host, a port and
/// their journal take well under 8 KiB), and small enough that a read costs next to nothing whatever
/// another process left in the file.
inline constexpr std::size_t kMaxSettingsFileBytes = 64 * 1024;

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

/// The reads of one store's file, at most kMaxSettingsFileBytes + 1 bytes each. A missing file is an
/// empty store; so is one that is larger than the bound, not a plain file, unreadable or not a store,
/// which is logged the first time only: every read of it until a write replaces it would say the same.
class SettingsStoreReader {
public:
    explicit SettingsStoreReader(const std::string& folder);
    SettingsStoreReader(const SettingsStoreReader&) = delete;
    SettingsStoreReader& operator=(const SettingsStoreReader&) = delete;

    SettingsVersion read();

private:
    SettingsVersion readAsEmpty(const std::string& why);

    const std::string path_;
    std::atomic<bool> complained_{false};
};

/// The file's text for `version`, its oldest journal entries dropped until it fits within
/// kMaxSettingsFileBytes; nothing when its values alone do not fit.
std::optional<std::string> settingsStoreText(SettingsVersion version);
/// Writes `text` beside the store of `folder` and renames it over the store. The caller holds the lock.
bool replaceSettingsStore(const std::string& folder, const std::string& text);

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
