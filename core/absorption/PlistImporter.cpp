/*
 * Turns the bytes of one launchd property list into a job, a keep-native result or a foreign one,
 * and throws PlistImportError when the bytes cannot be read as a labelled dictionary. The importer
 * decodes the list, settles whether it is the owner's, then has a mapper copy each known key into
 * the job and name what it cannot carry over. Those names, together with the app-bundle test and
 * validation, become the reasons that decide between a job and a keep-native result. The mapper
 * writes straight into the same job and report that the importer later finishes, so the numbered
 * steps depend on their order: later steps override or read fields set by earlier ones.
 */
#include "core/absorption/PlistImporter.hpp"

#include <algorithm>
#include <array>

#include "core/absorption/AbsorptionPolicy.hpp"
#include "core/absorption/ImporterRules.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "core/plist/PropertyList.hpp"

namespace marnow {

// Each view returned must cover a whole string literal, because what() hands out its data() as a C
// string and relies on the terminating null. The return after the switch is reached only by a
// value outside the four enumerators.
std::string_view PlistImportError::name() const noexcept {
    switch (kind_) {
        case Kind::tooLarge:
            return "tooLarge";
        case Kind::notAPropertyList:
            return "notAPropertyList";
        case Kind::notADictionary:
            return "notADictionary";
        case Kind::missingLabel:
            return "missingLabel";
    }
    return "notAPropertyList";
}

// Only the tooLarge text uses the byte count, and only notAPropertyList appends the reader's
// reason, leaving out the colon when that reason is empty.
std::string PlistImportError::text() const {
    switch (kind_) {
        case Kind::tooLarge:
            return "the plist is " + std::to_string(bytes_) + " bytes, too large to import";
        case Kind::notAPropertyList:
            return reason_.empty() ? "not a property list" : "not a property list: " + reason_;
        case Kind::notADictionary:
            return "the property list is not a dictionary";
        case Kind::missingLabel:
            return "no Label key";
    }
    return "not a property list";
}

// Everything that is not scriptMissing is named worktreeScript, so a further enumerator needs its
// own branch here.
std::string_view ImportWarning::codeName(Code code) noexcept {
    return code == Code::scriptMissing ? "scriptMissing" : "worktreeScript";
}

// The pointer leads into this result's own variant, so it is valid only while the result lives and
// is not assigned to.
const JobDefinition* ImportResult::job() const noexcept {
    if (const Job* job = ifJob()) {
        return &job->job;
    }
    if (const KeepNative* keep = ifKeepNative()) {
        return &keep->job;
    }
    return nullptr;
}

// Follows the same pattern and lifetime as job(): the pointer refers to storage inside this
// result.
const ImportReport* ImportResult::report() const noexcept {
    if (const Job* job = ifJob()) {
        return &job->report;
    }
    if (const KeepNative* keep = ifKeepNative()) {
        return &keep->report;
    }
    return nullptr;
}

// The foreign case has to be tested first because job() returns null for it; the other two
// alternatives both carry a job, whose label is returned by reference.
const std::string& ImportResult::label() const noexcept {
    if (const Foreign* foreign = ifForeign()) {
        return foreign->label;
    }
    return job()->label;
}

namespace {

// The 21 top-level keys the importer maps; every other key is unsupported.
constexpr std::array<std::string_view, 21> kHandledKeys = {
    "Label",
    "Program",
    "ProgramArguments",
    "Disabled",
    "RunAtLoad",
    "StartInterval",
    "StartCalendarInterval",
    "KeepAlive",
    "WatchPaths",
    "WorkingDirectory",
    "EnvironmentVariables",
    "StandardOutPath",
    "StandardErrorPath",
    "Nice",
    "ProcessType",
    "LowPriorityIO",
    "ThrottleInterval",
    "ExitTimeOut",
    "LimitLoadToSessionType",
    "LaunchOnlyOnce",
    "AbandonProcessGroup",
};

constexpr std::string_view kNotes = "Imported from launchd plist; original label kept in origin.label.";

// Extra policy settings for one exact label, applied by importPlist after the keys are mapped. The
// first flag sets two policy fields together: migrateLast becomes true and countsAgainstCap
// becomes false.
struct LabelFixUp {
    std::string_view label;
    bool migrateLastAndUncapped;
    bool readoptOnRecreate;
};
constexpr std::array<LabelFixUp, 2> kFixUps{{
    {"com.tandry.bounded-hook-dispatch", true, false},
    {"com.anthropic.claude-symlink-updater", false, true},
}};

// All or nothing: a single element that is not a string makes the whole result nullopt, so ["a",
// 3] is refused rather than shortened to ["a"]. An empty array is accepted and gives an empty
// vector, which callers must keep apart from nullopt.
std::optional<std::vector<std::string>> stringArray(const PlistValue& value) {
    const PlistValue::Array* array = value.ifArray();
    if (array == nullptr) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    out.reserve(array->size());
    for (const PlistValue& element : *array) {
        const std::string* text = element.ifString();
        if (text == nullptr) {
            return std::nullopt;
        }
        out.push_back(*text);
    }
    return out;
}

// Maps the keys of one property list onto a job, collecting what it cannot
// represent.
class KeyMapper {
  public:
    // Keeps references only, so the dictionary, job and report must outlive the mapper. The job
    // must already have its label and argument vector, which environment() and argumentScan()
    // read.
    KeyMapper(const PlistValue::Dictionary& plist, JobDefinition& job, ImportReport& report)
        : plist_(plist), job_(job), report_(report) {}

    // Filled in the order problems are met and may hold duplicates; importPlist sorts it and
    // removes repeats before reporting.
    std::vector<std::string> unsupported;

    // Only checks these keys; importPlist has already built the argument vector from them. Program
    // beside a valid ProgramArguments is accepted only if it equals the first argument, since the
    // job has one vector and no separate executable: "/bin/sh" with ["sh", "-c", "x"] is reported,
    // with ["/bin/sh", "-c", "x"] it is not. If ProgramArguments is malformed, the comparison is
    // skipped and that key alone is reported.
    void programKeys() {
        const PlistValue* program = find("Program");
        const PlistValue* arguments = find("ProgramArguments");
        const std::optional<std::vector<std::string>> argumentList =
            arguments != nullptr ? stringArray(*arguments) : std::nullopt;
        if (program != nullptr) {
            const std::string* text = program->ifString();
            if (text == nullptr) {
                unsupported.emplace_back("Program");
            } else if (argumentList && (argumentList->empty() || argumentList->front() != *text)) {
                unsupported.emplace_back("Program");
            }
        }
        if (arguments != nullptr && !argumentList) {
            unsupported.emplace_back("ProgramArguments");
        }
        // Only the type is checked here. The value is read in importPlist, where it matters just
        // for a loaded label.
        if (const PlistValue* disabled = find("Disabled"); disabled != nullptr && !disabled->ifBoolean()) {
            unsupported.emplace_back("Disabled");
        }
    }

    // Numbers are stored as read, without a range check; job.validate() sees them later. A key of
    // the wrong type leaves its trigger unset and is reported, which is enough to make the result
    // keep-native.
    void triggerKeys() {
        readBoolean("RunAtLoad", job_.triggers.atStart);
        if (const PlistValue* interval = find("StartInterval")) {
            if (const std::int64_t* seconds = interval->ifInteger()) {
                job_.triggers.interval = *seconds;
            } else {
                unsupported.emplace_back("StartInterval");
            }
        }
        if (const PlistValue* paths = find("WatchPaths")) {
            if (std::optional<std::vector<std::string>> list = stringArray(*paths)) {
                job_.triggers.watchPaths = std::move(*list);
            } else {
                unsupported.emplace_back("WatchPaths");
            }
        }
        if (const PlistValue* calendar = find("StartCalendarInterval")) {
            calendarEntries(*calendar);
        }
        if (const PlistValue* keepAlive = find("KeepAlive")) {
            job_.triggers.keepAlive = keepAliveRule(*keepAlive);
        }
    }

    void limitKeys() {
        readInteger("Nice", job_.limits.nice);
        // The local optional stays empty when the key is absent or mistyped, so the value that
        // Limits() started with is kept. ExitTimeOut below works the same way.
        std::optional<std::int64_t> throttle;
        readInteger("ThrottleInterval", throttle);
        if (throttle) {
            job_.limits.throttleSeconds = *throttle;
        }
        std::optional<std::int64_t> exitTimeout;
        readInteger("ExitTimeOut", exitTimeout);
        if (exitTimeout) {
            job_.limits.exitTimeoutSeconds = *exitTimeout;
        }
        readBoolean("LowPriorityIO", job_.limits.lowPriorityIO);
        // The match is exact and case-sensitive: "Background" maps, while "background", an unknown
        // word or a value that is not a string is reported.
        if (const PlistValue* type = find("ProcessType")) {
            const std::string* text = type->ifString();
            if (text != nullptr && *text == "Background") {
                job_.limits.qos = QoS::background;
            } else if (text != nullptr && *text == "Adaptive") {
                job_.limits.qos = QoS::adaptive;
            } else if (text != nullptr && *text == "Standard") {
                job_.limits.qos = QoS::standard;
            } else if (text != nullptr && *text == "Interactive") {
                job_.limits.qos = QoS::interactive;
            } else {
                unsupported.emplace_back("ProcessType");
            }
        }
    }

    void policyAndPathKeys() {
        readBoolean("LaunchOnlyOnce", job_.policy.launchOnlyOnce);
        readBoolean("AbandonProcessGroup", job_.policy.abandonProcessGroup);
        if (const PlistValue* session = find("LimitLoadToSessionType")) {
            // The job holds a single session type, so a string and an array of exactly one string
            // are equivalent here. An array of two cannot be reduced without dropping one, and is
            // reported.
            if (const std::string* text = session->ifString()) {
                job_.policy.sessionType = *text;
            } else if (const PlistValue::Array* array = session->ifArray();
                       array != nullptr && array->size() == 1 && array->front().ifString() != nullptr) {
                job_.policy.sessionType = *array->front().ifString();
            } else {
                unsupported.emplace_back("LimitLoadToSessionType");
            }
        }
        readString("WorkingDirectory", job_.workingDirectory);
        readString("StandardOutPath", job_.stdoutPath);
        readString("StandardErrorPath", job_.stderrPath);
    }

    // Each variable is handled on its own, so one bad value does not stop the others from being
    // mapped. A value judged secret is replaced by a reference: for label "com.example.sync" and
    // variable "TOKEN" the account is "com.example.sync/TOKEN", and the report records name,
    // account and reason but not the value. Nothing sorts the redacted entries afterwards; their
    // order is the dictionary's iteration order.
    void environment() {
        const PlistValue* value = find("EnvironmentVariables");
        if (value == nullptr) {
            return;
        }
        const PlistValue::Dictionary* variables = value->ifDictionary();
        if (variables == nullptr) {
            unsupported.emplace_back("EnvironmentVariables");
            return;
        }
        for (const auto& [name, variable] : *variables) {
            const std::string* text = variable.ifString();
            if (text == nullptr) {
                unsupported.push_back("EnvironmentVariables." + name);
                continue;
            }
            if (std::optional<std::string> reason = secretReason(name, *text)) {
                const std::string account = job_.label + "/" + name;
                job_.env.values.insert_or_assign(name, EnvValue::keychain(account));
                report_.redactedSecrets.push_back(RedactedSecret{name, account, std::move(*reason)});
            } else {
                job_.env.values.insert_or_assign(name, EnvValue::literal(*text));
            }
        }
    }

    // The entry gives the argument's index instead of its text, so the suspected secret is not
    // copied into the report or the keep-native reason. Any hit rules out a plain job result.
    void argumentScan() {
        for (std::size_t i = 0; i < job_.argv.size(); ++i) {
            if (secretLiteralKind(job_.argv[i])) {
                unsupported.push_back("ProgramArguments[" + std::to_string(i) + "] (secret-looking literal)");
            }
        }
    }

    // Catches top-level keys that no other method looks at. A key added to the mapping must also
    // be added to kHandledKeys, or it will be reported here even though it was mapped.
    void otherKeys() {
        for (const auto& [key, value] : plist_) {
            if (std::find(kHandledKeys.begin(), kHandledKeys.end(), key) == kHandledKeys.end()) {
                unsupported.push_back(key);
            }
        }
    }

  private:
    // Null means the key is absent, which callers treat as nothing to do; a present value of the
    // wrong type is what gets reported. The pointer refers into the caller's dictionary.
    const PlistValue* find(std::string_view key) const {
        const auto it = plist_.find(key);
        return it == plist_.end() ? nullptr : &it->second;
    }

    // Has three outcomes, shared with readInteger and readString: an absent key leaves the field
    // alone, a correct type overwrites it, and a wrong type leaves it alone and reports the key.
    void readBoolean(std::string_view key, bool& field) {
        if (const PlistValue* value = find(key)) {
            if (const bool* b = value->ifBoolean()) {
                field = *b;
            } else {
                unsupported.emplace_back(key);
            }
        }
    }

    void readInteger(std::string_view key, std::optional<std::int64_t>& field) {
        if (const PlistValue* value = find(key)) {
            if (const std::int64_t* i = value->ifInteger()) {
                field = *i;
            } else {
                unsupported.emplace_back(key);
            }
        }
    }

    void readString(std::string_view key, std::optional<std::string>& field) {
        if (const PlistValue* value = find(key)) {
            if (const std::string* text = value->ifString()) {
                field = *text;
            } else {
                unsupported.emplace_back(key);
            }
        }
    }

    // Accepts one dictionary or an array of them; a lone value is wrapped in a one-element array
    // so that both go through the same loop. {Hour: 3, Minute: 30} gives one entry with hour 3 and
    // minute 30 and the other fields unset, and an array of two dictionaries gives two entries. An
    // empty array adds nothing.
    void calendarEntries(const PlistValue& value) {
        const PlistValue::Array single{value};
        const PlistValue::Array& elements = value.ifArray() != nullptr ? *value.ifArray() : single;
        for (const PlistValue& element : elements) {
            const PlistValue::Dictionary* fields = element.ifDictionary();
            if (fields == nullptr) {
                unsupported.emplace_back("StartCalendarInterval");
                continue;
            }
            CalendarEntry entry;
            for (const auto& [key, field] : *fields) {
                // Points at the entry field that the sub-key fills, or is null for an unknown name
                // such as "Second", which is then reported as "StartCalendarInterval.Second".
                std::optional<std::int64_t>* target = key == "Minute"    ? &entry.minute
                                                      : key == "Hour"    ? &entry.hour
                                                      : key == "Day"     ? &entry.day
                                                      : key == "Weekday" ? &entry.weekday
                                                      : key == "Month"   ? &entry.month
                                                                         : nullptr;
                const std::int64_t* number = field.ifInteger();
                // The null test must come before the assignment through target. A rejected sub-key
                // leaves its field unset and the entry is still added, but the report entry keeps
                // such a job from being returned as a plain job.
                if (target == nullptr || number == nullptr) {
                    unsupported.push_back("StartCalendarInterval." + key);
                    continue;
                }
                *target = *number;
            }
            job_.triggers.calendar.push_back(std::move(entry));
        }
    }

    // A Boolean maps directly to always or never. A dictionary is read in two stages: the loop
    // collects conditions and the two exit flags, then the flags are judged as a pair. Anything
    // else is reported and gives never.
    KeepAlive keepAliveRule(const PlistValue& value) {
        if (const bool* b = value.ifBoolean()) {
            return *b ? KeepAlive::always() : KeepAlive::never();
        }
        const PlistValue::Dictionary* rules = value.ifDictionary();
        if (rules == nullptr) {
            unsupported.emplace_back("KeepAlive");
            return KeepAlive::never();
        }
        KeepAlive rule;
        // Held back until the loop ends because the mode depends on both flags, whichever comes
        // first in the dictionary. Optional keeps an absent flag distinct from false.
        std::optional<bool> successfulExit;
        std::optional<bool> crashed;
        for (const auto& [key, entry] : *rules) {
            if (key == "SuccessfulExit" || key == "Crashed") {
                if (const bool* b = entry.ifBoolean()) {
                    (key == "SuccessfulExit" ? successfulExit : crashed) = *b;
                } else {
                    unsupported.push_back("KeepAlive." + key);
                }
            } else if (key == "PathState" || key == "OtherJobEnabled") {
                auto& conditions = key == "PathState" ? rule.pathState : rule.otherJobEnabled;
                const PlistValue::Dictionary* map = entry.ifDictionary();
                if (map == nullptr) {
                    unsupported.push_back("KeepAlive." + key);
                    continue;
                }
                for (const auto& [path, state] : *map) {
                    if (const bool* b = state.ifBoolean()) {
                        conditions.insert_or_assign(path, *b);
                    } else {
                        // Reported under the parent key, without the path or label, so several bad
                        // states in one map collapse into a single entry once duplicates are
                        // removed.
                        unsupported.push_back("KeepAlive." + key);
                    }
                }
            } else {
                unsupported.push_back("KeepAlive." + key);
            }
        }
        // SuccessfulExit false alone gives onFailure, and with Crashed true gives crashedOrFailed.
        // The pairs that cannot be mapped are reported and leave the mode at its default: Crashed
        // without SuccessfulExit, SuccessfulExit true whatever Crashed says, and both false. With
        // neither flag, only the collected conditions remain and nothing is reported.
        if (!successfulExit) {
            if (crashed) {
                unsupported.emplace_back("KeepAlive.Crashed");
            }
        } else if (*successfulExit) {
            unsupported.emplace_back("KeepAlive.SuccessfulExit");
        } else if (!crashed) {
            rule.mode = KeepAliveMode::onFailure;
        } else if (*crashed) {
            rule.mode = KeepAliveMode::crashedOrFailed;
        } else {
            unsupported.emplace_back("KeepAlive.Crashed");
        }
        return rule;
    }

    const PlistValue::Dictionary& plist_;
    JobDefinition& job_;
    ImportReport& report_;
};

// Puts the separator between parts only: "A" and "B" with ", " give "A, B", and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += parts[i];
    }
    return out;
}

}  // namespace

// Built on the first call and kept for the rest of the run, so the returned reference stays valid;
// the language makes that first initialization thread-safe.
const std::vector<std::string>& PlistImporter::daemonOwnedPrefixes() {
    static const std::vector<std::string> prefixes{std::string(AbsorptionPolicy::personalPrefix),
                                                   "com.tandry.", "com.pellark.", "com.corvane."};
    return prefixes;
}

const std::vector<std::string>& PlistImporter::ownerLabelPrefixes() {
    static const std::vector<std::string> prefixes{"com.rostique.", "com.tandry.",
                                                   std::string(AbsorptionPolicy::personalPrefix)};
    return prefixes;
}

// Starts from a copy of the built-in list and compares by exact equality, so a longer prefix that
// merely begins with a built-in one is still appended.
std::vector<std::string> PlistImporter::effectiveOwnerAppPrefixes(std::span<const std::string> userPrefixes) {
    std::vector<std::string> result = ownerLabelPrefixes();
    const auto& builtIn = AbsorptionPolicy::ownedPrefixes;
    const auto& ownerApp = ownerLabelPrefixes();
    for (const std::string& prefix : userPrefixes) {
        if (std::find(builtIn.begin(), builtIn.end(), prefix) == builtIn.end() &&
            std::find(ownerApp.begin(), ownerApp.end(), prefix) == ownerApp.end()) {
            result.push_back(prefix);
        }
    }
    return result;
}

// The fields are filled by position, and the last two have the same type, so swapping the prefix
// lists would compile and silently change who counts as owner.
PlistImporter PlistImporter::standard(std::string home, std::function<bool(const std::string&)> fileExists) {
    return PlistImporter{std::move(home), std::move(fileExists), daemonOwnedPrefixes(), ownerLabelPrefixes()};
}

// An explicit domain wins over the path: userAgent with a path under "/Library/LaunchDaemons/" is
// not treated as a system daemon. With neither domain nor path, the list is not a system daemon
// either.
ImportResult PlistImporter::importPlist(std::string_view data, const std::optional<std::string>& sourcePath,
                                        const std::set<std::string>& loadedLabels,
                                        std::optional<PlistDomain> domain) const {
    // 1. System daemon or not.
    const bool systemDaemon = domain ? *domain == PlistDomain::systemDaemon
                                     : sourcePath && sourcePath->starts_with("/Library/LaunchDaemons/");
    // 2. Size, before anything is parsed.
    if (data.size() > maxPlistBytes) {
        // The limit itself is allowed: 1048576 bytes pass and 1048577 are refused.
        throw PlistImportError::tooLarge(data.size());
    }
    // 3. Parse.
    PropertyList::Reading reading = PropertyList::decode(data);
    if (!reading.value) {
        throw PlistImportError::notAPropertyList(std::move(reading.refusal));
    }
    // Owns the decoded tree for the rest of the call. The dictionary pointer, the label reference
    // and the mapper all refer into it, so it must not be moved or replaced before the end.
    const std::optional<PlistValue> parsed = std::move(reading.value);
    const PlistValue::Dictionary* plist = parsed->ifDictionary();
    if (plist == nullptr) {
        throw PlistImportError::notADictionary();
    }
    const PlistValue* labelValue = parsed->find("Label");
    // An empty label is refused like a missing one, since the label names the job, its origin and
    // its Keychain accounts.
    if (labelValue == nullptr || labelValue->ifString() == nullptr || labelValue->ifString()->empty()) {
        throw PlistImportError::missingLabel();
    }
    const std::string& label = *labelValue->ifString();

    // 4. Argument vector.
    std::vector<std::string> argv;
    // A well-formed ProgramArguments wins, even when empty. Program is used only if the array is
    // absent or malformed, and with neither usable the vector stays empty; malformed values are
    // reported later by programKeys().
    if (const PlistValue* arguments = parsed->find("ProgramArguments");
        arguments != nullptr && stringArray(*arguments)) {
        argv = *stringArray(*arguments);
    } else if (const PlistValue* program = parsed->find("Program");
               program != nullptr && program->ifString() != nullptr) {
        argv = {*program->ifString()};
    }

    // 5. Foreign test.
    if (std::optional<std::string> reason =
            foreignReason(label, argv, systemDaemon, home, daemonPrefixes, ownerAppPrefixes)) {
        // Returns before any job or report is built, so a foreign result carries only the label
        // and the reason.
        return ImportResult::Foreign{label, std::move(*reason)};
    }

    // 6. Keep-native reasons.
    std::vector<std::string> reasons;
    // The empty check protects front(). Only the first argument is examined, so an app path passed
    // as a later argument does not count.
    if (!argv.empty() && argv.front().find(".app/Contents/") != std::string::npos) {
        reasons.emplace_back("native app item (a program inside an app bundle)");
    }

    // 7. Job and report.
    JobDefinition job(label, argv, false, "", std::nullopt, JobEnvironment(), std::nullopt, std::nullopt,
                      Triggers(), Limits(), Policy(), std::nullopt);
    const ScriptInfo script = scriptInfo(argv);
    ImportReport report;
    report.label = label;
    report.sourcePath = sourcePath;
    report.loaded = loadedLabels.contains(label);
    report.scriptPath = script.scriptPath;
    report.inlineCommand = script.inlineCommand;

    // 8, 9. Keys.
    KeyMapper mapper(*plist, job, report);
    // These calls change job and report in place. Their order among themselves does not affect the
    // final list of unsupported keys, because it is sorted below.
    mapper.programKeys();
    mapper.triggerKeys();
    mapper.limitKeys();
    mapper.policyAndPathKeys();
    mapper.environment();
    mapper.argumentScan();
    mapper.otherKeys();

    // 10. Unsupported keys.
    std::vector<std::string> unsupported = std::move(mapper.unsupported);
    // Sorting has to come first because std::unique removes only neighbouring duplicates.
    // "Sockets", "KeepAlive.PathState", "KeepAlive.PathState" becomes "unsupported launchd keys:
    // KeepAlive.PathState, Sockets".
    std::sort(unsupported.begin(), unsupported.end());
    unsupported.erase(std::unique(unsupported.begin(), unsupported.end()), unsupported.end());
    if (!unsupported.empty()) {
        reasons.push_back(std::string("unsupported launchd key") + (unsupported.size() > 1 ? "s" : "") +
                          ": " + joined(unsupported, ", "));
    }
    // Moved only now because the reason text above still reads the list.
    report.unsupportedKeys = std::move(unsupported);

    // 11. Warnings.
    if (script.scriptPath) {
        // With no callback set, the script counts as missing; the short circuit also avoids
        // calling an empty std::function, which would throw. Warnings do not influence which
        // result is returned, and one script can earn both.
        if (!fileExists || !fileExists(*script.scriptPath)) {
            report.warnings.push_back({ImportWarning::Code::scriptMissing, *script.scriptPath});
        }
        if (script.scriptPath->find("/.worktrees/") != std::string::npos) {
            report.warnings.push_back({ImportWarning::Code::worktreeScript, *script.scriptPath});
        }
    }

    // 12. Origin and notes.
    job.origin = Origin(sourcePath, label, LedgerHash::sha256Hex(data));
    job.notes = std::string(kNotes);

    // 13. Enabled.
    if (report.loaded) {
        // For a loaded label the job is enabled unless Disabled is exactly true. An unloaded label
        // skips this and keeps the value given at construction.
        const PlistValue* disabled = parsed->find("Disabled");
        job.enabled = !(disabled != nullptr && disabled->ifBoolean() != nullptr && *disabled->ifBoolean());
    }

    // 14. Fix-ups by label.
    for (const LabelFixUp& fix : kFixUps) {
        if (label == fix.label) {
            if (fix.migrateLastAndUncapped) {
                job.policy.migrateLast = true;
                job.policy.countsAgainstCap = false;
            }
            if (fix.readoptOnRecreate) {
                job.policy.readoptOnRecreate = true;
            }
        }
    }

    // 15. System daemons run as root and start disabled.
    if (systemDaemon) {
        // Must follow step 13, whose enabled value it overrides, and precede validation so that
        // the checks see the root setting.
        job.policy.runAs = RunAs::root;
        job.enabled = false;
    }

    // 16. Manual trigger.
    if (!job.triggers.interval && job.triggers.calendar.empty() && !job.triggers.atStart &&
        !job.triggers.keepAlive.isActive() && job.triggers.watchPaths.empty()) {
        // Needs the finished trigger mapping. A rejected trigger counts as absent here: a
        // StartInterval given as a string leaves the job manual, though the result is then
        // keep-native.
        job.triggers.manual = true;
    }

    // 17. Validation.
    if (reasons.empty()) {
        // Runs only when nothing else has ruled the job out, and on the finished job, so a step
        // that changes the job belongs above it. The first error is enough for a reason; issues
        // that are not errors are passed over.
        for (const ValidationIssue& issue : job.validate()) {
            if (issue.isError()) {
                reasons.push_back("not representable: " + std::string(rawValue(issue.code)) + " at " +
                                  issue.path + " (" + issue.message + ")");
                break;
            }
        }
    }

    // 18. Result.
    if (reasons.empty()) {
        return ImportResult::Job{std::move(job), std::move(report)};
    }
    // Joins the reasons in the order found, for example an app-bundle reason, then "; ", then the
    // unsupported keys. The text is copied into the job's policy before it is moved into the
    // result, and enabled is forced off even for a loaded label.
    std::string reason = joined(reasons, "; ");
    job.enabled = false;
    job.policy.keepNative = reason;
    return ImportResult::KeepNative{std::move(reason), std::move(job), std::move(report)};
}

// Builds a temporary importer for one call, so the prefix lists are exactly those passed in, with
// no built-in ones added. PlistImportError passes through to the caller.
ImportResult importPlist(std::string_view data, const std::optional<std::string>& sourcePath,
                         const std::set<std::string>& loadedLabels, const std::string& home,
                         std::optional<PlistDomain> domain, std::vector<std::string> daemonPrefixes,
                         std::vector<std::string> ownerAppPrefixes,
                         std::function<bool(const std::string&)> fileExists) {
    const PlistImporter importer{home, std::move(fileExists), std::move(daemonPrefixes),
                                 std::move(ownerAppPrefixes)};
    return importer.importPlist(data, sourcePath, loadedLabels, domain);
}

}  // namespace marnow
