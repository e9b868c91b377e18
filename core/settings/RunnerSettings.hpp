// RunnerSettings: the owner's runner-wide configuration, stored as
// settings.json in the support directory.
//
// The record holds the governor's limits, the agent-start network wait, the
// PATH given to jobs, the script editor, how long trash proofs are kept, the
// health alert threshold, the settle time of a migration cut-over and the
// launchd label prefixes that count as the owner's own. This header fixes the
// record, its defaults, its JSON form, its range checks and its derived views.
//
// Values are never clamped or repaired: a value outside its range is refused
// with a RunnerSettingsError naming the key, the allowed range and the value
// received. decode() stops at the first wrong kind or, after reading, at the
// first range problem; the caller never gets a partial record.
//
// read() is how every reader of the file takes it (the daemon, the settings
// window, Open in Editor): as decode(), except that a value decode() would
// refuse is left out, as if its key were not there, and reported; every
// other value counts. Only a file that is not a JSON object is refused whole.
//
// Pure: no file, clock or log (RunnerSettingsStore reads and writes the file).
// Thread-safe as any value; defaults() is built once, on first use, safely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/absorption/ImportWizardSettings.hpp"
#include "core/scheduling/GovernorSettings.hpp"
#include "core/settings/ClosedRange.hpp"

namespace marnow {

// Why settings were refused.
class RunnerSettingsError : public std::exception {
  public:
    enum class Kind {
        invalid,      // one field is wrong: key() is its JSON key, reason() says why
        notAnObject,  // the file is not a JSON object: reason() says why
    };

    static RunnerSettingsError invalid(std::string key, std::string reason);
    static RunnerSettingsError notAnObject(std::string why);

    Kind kind() const noexcept { return kind_; }
    // The JSON key of the wrong field; empty for notAnObject.
    const std::string& key() const noexcept { return key_; }
    const std::string& reason() const noexcept { return reason_; }
    // "key: reason" for invalid; "settings are not a JSON object (why)" for
    // notAnObject.
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    // Equal when case and strings are equal.
    friend bool operator==(const RunnerSettingsError& a, const RunnerSettingsError& b) noexcept {
        return a.kind_ == b.kind_ && a.key_ == b.key_ && a.reason_ == b.reason_;
    }

  private:
    RunnerSettingsError(Kind kind, std::string key, std::string reason);

    Kind kind_;
    std::string key_;
    std::string reason_;
    std::string message_;
};

struct RunnerSettingsReading;

// The settings record. A default-constructed value holds the defaults; the
// fields are in declaration order, so aggregate initialization is the
// memberwise constructor, and designated initializers give the defaults for
// every field left out:
//   RunnerSettings{.maxConcurrentRuns = 2, .trashRetentionDays = 7}
// Construction checks nothing: call problems() or validated().
struct RunnerSettings {
    // Concurrency cap of counted runs; absent = no limit. 1...1024.
    std::optional<std::int64_t> maxConcurrentRuns = std::nullopt;
    // Whether the load gate applies.
    bool loadGateEnabled = false;
    // Load gate threshold, one-minute load per processor; kept while the gate
    // is off. Finite, 0.1...100.
    double maxLoadPerCpu = 2.5;
    // Lowest nice value jobs are started with; absent = no floor. 0...19.
    std::optional<std::int64_t> niceFloor = std::nullopt;
    // Seconds after which a queued start goes first. Finite, at least 1.
    double maxPriorityWait = 900;
    // Longest hold of a start by the load gate, seconds; absent = as long as
    // the load stays high. Finite and at least 1 when present.
    std::optional<double> maxLoadDeferral = 3600.0;
    // The application the script editor opens scripts in (a bundle identifier).
    std::string editorBundleID = "com.apple.TextEdit";
    // Whether jobs get the default tool folders in their PATH (SpawnPath).
    bool injectDefaultPath = false;
    // Days a trash proof is kept before it is pruned. 1...3650.
    std::int64_t trashRetentionDays = 30;
    // Whether the daemon waits for the network at agent start.
    bool networkWaitEnabled = true;
    // Longest agent-start network wait, seconds. Finite, 1...86400.
    double networkWaitTimeout = 300;
    // Job labels the network wait does not hold; each 1 to 255 bytes of UTF-8.
    std::vector<std::string> networkWaitExempt = {};
    // Seconds a migrated job must stay up after a cut-over. 1...3600.
    double cutoverVerifyUptime = 10;
    // Consecutive failed runs that raise the health alert. 1...100.
    std::int64_t healthFailureThreshold = 3;
    // Reverse-DNS label prefixes of the owner's launchd jobs (owner prefixes).
    std::vector<std::string> ownedPrefixes = builtInOwnedPrefixes();
    // Whether the daemon looks for new or changed launchd property lists;
    // absent = the daemon's own configured default.
    std::optional<bool> detectExternalPlists = std::nullopt;

    static constexpr double defaultLoadThreshold = 2.5;
    static constexpr std::string_view defaultEditorBundleID = "com.apple.TextEdit";
    static constexpr ClosedRange<std::int64_t> capRange{1, 1024};
    static constexpr ClosedRange<double> loadThresholdRange{0.1, 100.0};
    static constexpr ClosedRange<std::int64_t> niceFloorRange{0, 19};
    static constexpr ClosedRange<std::int64_t> trashRetentionRange{1, 3650};
    static constexpr std::size_t maxBundleIDLength = 255;
    static constexpr double defaultNetworkWaitTimeout = 300.0;
    static constexpr std::int64_t defaultHealthFailureThreshold = 3;
    static constexpr ClosedRange<std::int64_t> healthFailureThresholdRange{1, 100};
    static constexpr ClosedRange<double> networkWaitTimeoutRange{1.0, 86400.0};
    static constexpr double defaultCutoverVerifyUptime = 10.0;
    static constexpr ClosedRange<double> cutoverVerifyUptimeRange{1.0, 3600.0};

    // The record with every default, built once.
    static const RunnerSettings& defaults();

    // AbsorptionPolicy::ownedPrefixes as a list of strings.
    static std::vector<std::string> builtInOwnedPrefixes();

    // Reads the bytes of a settings file. Empty input, or input of only
    // spaces, tabs, line feeds and carriage returns, gives the defaults.
    // Throws RunnerSettingsError: notAnObject for text that is not JSON or
    // whose top level is not an object, invalid for the first value of the
    // wrong kind, then the first problem() of what was read. Unknown keys are
    // ignored and not kept.
    static RunnerSettings decode(std::string_view data);

    // Reads the bytes of a settings file as decode() does, leaving out each
    // value decode() refuses (wrong kind or out of range): the record is
    // read again without that key, as often as needed, so every other value
    // is the file's and a left-out one has its default (or none, for an
    // optional field). `leftOut` holds the refusals in the order found, all
    // of kind invalid. Throws RunnerSettingsError notAnObject as decode()
    // does, and nothing else of that type.
    static RunnerSettingsReading read(std::string_view data);

    // The largest settings file a reader takes, in bytes; a larger file is
    // refused whole.
    static constexpr std::size_t maxFileBytes = 1048576;

    // The bytes of a settings file: pretty-printed JSON with sorted keys and
    // one final line feed. Throws the first problem() of an invalid record
    // (nothing is produced), or the JSON writer's own error unchanged.
    std::string encoded() const;

    // Every rule the record breaks, in field order, at most one per key; all
    // of kind invalid. Empty when the record is valid.
    std::vector<RunnerSettingsError> problems() const;

    // The record itself when it is valid; otherwise throws its first problem.
    RunnerSettings validated() const;

    // The governor's view: the gate's threshold only while the gate is on,
    // the exempt labels as a set.
    GovernorSettings governorSettings() const;

    ImportWizardSettings importWizardSettings() const { return ImportWizardSettings{trashRetentionDays}; }

    // 1 to 255 bytes; at least two parts between full stops; every part
    // non-empty, of ASCII letters, digits and hyphens, with no hyphen at
    // either end. com.apple.TextEdit is one; TextEdit is not.
    static bool isBundleIdentifier(std::string_view text) noexcept;

    // What editorBundleID may hold on this system, where it names the
    // desktop entry that Open in Editor starts: empty (the desktop's default
    // application for the script's type), or 1 to 255 bytes of ASCII
    // letters, digits, '-', '_' and '.', beginning with neither '.' nor '-',
    // not ending with '.', with no empty part between full stops. Every
    // bundle identifier is one; so are desktop ids such as "code" and
    // "org.gnome.TextEditor".
    static bool isEditorIdentifier(std::string_view text) noexcept;

    // 2 to 255 bytes, ending with a full stop; without it, every part between
    // full stops is non-empty, has no hyphen at either end and holds only
    // ASCII letters, digits, hyphens and underscores. com. and com.my_tool.
    // are owner prefixes; com.example is not.
    static bool isOwnerPrefix(std::string_view text) noexcept;

    // Equal when all sixteen fields are equal; doubles compare by value.
    friend bool operator==(const RunnerSettings&, const RunnerSettings&) = default;
};

// What RunnerSettings::read() takes from a file.
struct RunnerSettingsReading {
    RunnerSettings settings;
    // The values left out, each an invalid error naming its key.
    std::vector<RunnerSettingsError> leftOut;

    // The keys of the values left out, in order.
    std::vector<std::string> leftOutKeys() const;
};

}  // namespace marnow
