#pragma once
// In-process fakes of the simple platform services, for deterministic logic tests.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "RURedOvarazEda/Platform/KYPlatform.h"

namespace ky::test {

/// Keeps every line; thread-safe.
class RecordingLog final : public LogSink {
public:
    void write(std::string_view line) override;
    std::vector<std::string> lines() const;
    /// How many lines equal `line` exactly.
    std::size_t count(std::string_view line) const;
    /// Whether some line contains `fragment`.
    bool contains(std::string_view fragment) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

/// A clock the test sets.
class ManualClock final : public MediaClock {
public:
    double now() override { return seconds.load(); }
    std::atomic<double> seconds{1000.0};
};

/// A memory reading the test sets; handing freed memory back sets it to `bytesOnceReturned`, if given.
class FixedMemory final : public ProcessMemory {
public:
    std::int64_t residentBytes() override { return bytes.load(); }
    void returnFreedMemory() override {
        ++returns;
        if (bytesOnceReturned.load() >= 0) bytes = bytesOnceReturned.load();
    }
    std::atomic<std::int64_t> bytes{0};
    std::atomic<std::int64_t> bytesOnceReturned{-1};
    std::atomic<int> returns{0};
};

class FixedSystemVersion final : public SystemVersion {
public:
    bool isIOS11OrLater() override { return atLeast11.load(); }
    std::atomic<bool> atLeast11{true};
};

/// A table of translations; unknown keys behave as the bundle does (default value, else the key).
class TableLocalization final : public Localization {
public:
    std::string localizedString(const std::string& key, const std::string& value,
                                const std::string& table) override;
    std::map<std::string, std::string> table;
};

}  // namespace ky::test
