#include "core/settings/RunnerSettings.hpp"

#include <cmath>
#include <utility>

#include "core/absorption/AbsorptionPolicy.hpp"
#include "core/json/JSON.hpp"
#include "core/text/NumberFormat.hpp"
#include "core/text/UTF8.hpp"

namespace marnow {

RunnerSettingsError::RunnerSettingsError(Kind kind, std::string key, std::string reason)
    : kind_(kind), key_(std::move(key)), reason_(std::move(reason)) {
    if (kind_ == Kind::invalid) {
        message_ = key_ + ": " + reason_;
    } else {
        message_ = "settings are not a JSON object (" + reason_ + ")";
    }
}

RunnerSettingsError RunnerSettingsError::invalid(std::string key, std::string reason) {
    return RunnerSettingsError(Kind::invalid, std::move(key), std::move(reason));
}

RunnerSettingsError RunnerSettingsError::notAnObject(std::string why) {
    return RunnerSettingsError(Kind::notAnObject, std::string(), std::move(why));
}

namespace {

// Longest job label accepted in networkWaitExempt, in bytes.
constexpr std::size_t kMaxExemptLabelBytes = 255;

std::string integerText(std::int64_t value) {
    return std::to_string(value);
}

// Splits at every full stop, keeping empty parts.
std::vector<std::string_view> splitAtFullStops(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// The kind checks of decode(). Each throws `invalid(key, reason)` for a value
// of the wrong kind.

std::int64_t readWholeNumber(const std::string& key, const JSONValue& value) {
    if (const auto* i = value.ifInt()) {
        return *i;
    }
    if (const auto* d = value.ifDouble()) {
        // -2^63 is exact as a double; 2^63 is the first value above the range.
        if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9223372036854775808.0 &&
            *d < 9223372036854775808.0) {
            return static_cast<std::int64_t>(*d);
        }
    }
    throw RunnerSettingsError::invalid(key, "must be a whole number");
}

double readNumber(const std::string& key, const JSONValue& value) {
    if (const auto* i = value.ifInt()) {
        return static_cast<double>(*i);
    }
    if (const auto* d = value.ifDouble()) {
        return *d;
    }
    throw RunnerSettingsError::invalid(key, "must be a number");
}

bool readBool(const std::string& key, const JSONValue& value) {
    if (const auto* b = value.ifBool()) {
        return *b;
    }
    throw RunnerSettingsError::invalid(key, "must be true or false");
}

std::string readText(const std::string& key, const JSONValue& value) {
    if (const auto* s = value.ifString()) {
        return *s;
    }
    throw RunnerSettingsError::invalid(key, "must be text");
}

std::vector<std::string> readTextList(const std::string& key, const JSONValue& value) {
    const auto* array = value.ifArray();
    if (array == nullptr) {
        throw RunnerSettingsError::invalid(key, "must be a list of text");
    }
    std::vector<std::string> list;
    list.reserve(array->size());
    for (const auto& element : *array) {
        const auto* s = element.ifString();
        if (s == nullptr) {
            throw RunnerSettingsError::invalid(key, "must be a list of text");
        }
        list.push_back(*s);
    }
    return list;
}

// The member `key`, or nullptr when it is missing or JSON null.
const JSONValue* present(const JSONValue& object, std::string_view key) {
    const JSONValue* value = object.find(key);
    return value == nullptr || value->isNull() ? nullptr : value;
}

bool isBlank(std::string_view data) noexcept {
    for (const char c : data) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            return false;
        }
    }
    return true;
}

bool equalsBuiltInOwnedPrefixes(const std::vector<std::string>& prefixes) {
    const auto& builtIn = AbsorptionPolicy::ownedPrefixes;
    if (prefixes.size() != builtIn.size()) {
        return false;
    }
    for (std::size_t i = 0; i < builtIn.size(); ++i) {
        if (prefixes[i] != builtIn[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

const RunnerSettings& RunnerSettings::defaults() {
    static const RunnerSettings instance{};
    return instance;
}

std::vector<std::string> RunnerSettings::builtInOwnedPrefixes() {
    return {AbsorptionPolicy::ownedPrefixes.begin(), AbsorptionPolicy::ownedPrefixes.end()};
}

bool RunnerSettings::isBundleIdentifier(std::string_view text) noexcept {
    if (text.empty() || text.size() > maxBundleIDLength) {
        return false;
    }
    const auto parts = splitAtFullStops(text);
    if (parts.size() < 2) {
        return false;
    }
    for (const auto part : parts) {
        if (part.empty() || part.front() == '-' || part.back() == '-') {
            return false;
        }
        for (const char c : part) {
            const bool allowed =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!allowed) {
                return false;
            }
        }
    }
    return true;
}

bool RunnerSettings::isEditorIdentifier(std::string_view text) noexcept {
    if (text.empty()) {
        return true;
    }
    if (text.size() > maxBundleIDLength || text.front() == '.' || text.front() == '-' || text.back() == '.' ||
        text.find("..") != std::string_view::npos) {
        return false;
    }
    for (const char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '_' || c == '.';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

bool RunnerSettings::isOwnerPrefix(std::string_view text) noexcept {
    return AbsorptionPolicy::isValidPrefix(text);
}

std::vector<RunnerSettingsError> RunnerSettings::problems() const {
    std::vector<RunnerSettingsError> found;
    const auto add = [&found](const char* key, std::string reason) {
        found.push_back(RunnerSettingsError::invalid(key, std::move(reason)));
    };

    if (maxConcurrentRuns && !capRange.contains(*maxConcurrentRuns)) {
        add("maxConcurrentRuns", "must be " + integerText(capRange.lowerBound) + " to " +
                                     integerText(capRange.upperBound) + ", or absent for no limit (got " +
                                     integerText(*maxConcurrentRuns) + ")");
    }
    if (!std::isfinite(maxLoadPerCpu) || !loadThresholdRange.contains(maxLoadPerCpu)) {
        add("maxLoadPerCpu", "must be " + formatDouble(loadThresholdRange.lowerBound) + " to " +
                                 formatDouble(loadThresholdRange.upperBound) + " (got " +
                                 formatDouble(maxLoadPerCpu) + ")");
    }
    if (niceFloor && !niceFloorRange.contains(*niceFloor)) {
        add("niceFloor", "must be " + integerText(niceFloorRange.lowerBound) + " to " +
                             integerText(niceFloorRange.upperBound) + ", or absent for no floor (got " +
                             integerText(*niceFloor) + ")");
    }
    if (!std::isfinite(maxPriorityWait) || !(maxPriorityWait >= 1)) {
        add("maxPriorityWait", "must be at least 1 second (got " + formatDouble(maxPriorityWait) + ")");
    }
    if (maxLoadDeferral && (!std::isfinite(*maxLoadDeferral) || !(*maxLoadDeferral >= 1))) {
        add("maxLoadDeferral",
            "must be at least 1 second, or absent for never (got " + formatDouble(*maxLoadDeferral) + ")");
    }
    if (!isEditorIdentifier(editorBundleID)) {
        add("editorBundleID",
            "must be a desktop entry id such as org.gnome.TextEditor, or empty for the desktop's default "
            "editor");
    }
    if (!trashRetentionRange.contains(trashRetentionDays)) {
        add("trashRetentionDays", "must be " + integerText(trashRetentionRange.lowerBound) + " to " +
                                      integerText(trashRetentionRange.upperBound) + " days (got " +
                                      integerText(trashRetentionDays) + ")");
    }
    if (!std::isfinite(networkWaitTimeout) || !networkWaitTimeoutRange.contains(networkWaitTimeout)) {
        add("networkWaitTimeout",
            "must be " + integerText(static_cast<std::int64_t>(networkWaitTimeoutRange.lowerBound)) + " to " +
                integerText(static_cast<std::int64_t>(networkWaitTimeoutRange.upperBound)) +
                " seconds (got " + formatDouble(networkWaitTimeout) + ")");
    }
    for (const auto& label : networkWaitExempt) {
        // A label that is not valid UTF-8 could not be written to the file
        // as it is, so it is refused like one of the wrong length.
        if (label.empty() || label.size() > kMaxExemptLabelBytes || !isWellFormedUTF8(label)) {
            add("networkWaitExempt",
                "every entry must be a job label of 1 to " + integerText(kMaxExemptLabelBytes) + " bytes");
            break;
        }
    }
    if (!cutoverVerifyUptimeRange.contains(cutoverVerifyUptime)) {
        add("cutoverVerifyUptime",
            "must be " + integerText(static_cast<std::int64_t>(cutoverVerifyUptimeRange.lowerBound)) +
                " to " + integerText(static_cast<std::int64_t>(cutoverVerifyUptimeRange.upperBound)) +
                " seconds (got " + formatDouble(cutoverVerifyUptime) + ")");
    }
    if (!healthFailureThresholdRange.contains(healthFailureThreshold)) {
        add("healthFailureThreshold", "must be " + integerText(healthFailureThresholdRange.lowerBound) +
                                          " to " + integerText(healthFailureThresholdRange.upperBound) +
                                          " (got " + integerText(healthFailureThreshold) + ")");
    }
    for (const auto& prefix : ownedPrefixes) {
        if (!isOwnerPrefix(prefix)) {
            add("ownedPrefixes",
                "every entry must be an ASCII reverse-DNS prefix ending with '.', such as com.example. (got "
                "'" +
                    prefix + "')");
            break;
        }
    }
    return found;
}

RunnerSettings RunnerSettings::validated() const {
    auto found = problems();
    if (!found.empty()) {
        throw std::move(found.front());
    }
    return *this;
}

GovernorSettings RunnerSettings::governorSettings() const {
    return GovernorSettings{
        .maxConcurrentRuns = maxConcurrentRuns,
        .maxLoadPerCpu = loadGateEnabled ? std::optional<double>(maxLoadPerCpu) : std::nullopt,
        .niceFloor = niceFloor,
        .maxPriorityWait = maxPriorityWait,
        .maxLoadDeferral = maxLoadDeferral,
        .networkWaitExempt = std::set<std::string>(networkWaitExempt.begin(), networkWaitExempt.end()),
    };
}

namespace {

// The JSON object of a settings file that is not blank.
JSONValue parsedObject(std::string_view data) {
    auto parsed = json::parse(data, json::ParseOptions{.allowFragments = false});
    if (!parsed.ok()) {
        throw RunnerSettingsError::notAnObject("not valid JSON");
    }
    if (!parsed.value().isObject()) {
        throw RunnerSettingsError::notAnObject("the top level is not an object");
    }
    return std::move(parsed).value();
}

RunnerSettings decodeObject(const JSONValue& root);

}  // namespace

RunnerSettings RunnerSettings::decode(std::string_view data) {
    if (isBlank(data)) {
        return defaults();
    }
    return decodeObject(parsedObject(data));
}

RunnerSettingsReading RunnerSettings::read(std::string_view data) {
    RunnerSettingsReading reading;
    if (isBlank(data)) {
        reading.settings = defaults();
        return reading;
    }
    JSONValue root = parsedObject(data);
    auto* object = root.ifObject();
    // Each round either reads the record or takes one key out, so there are
    // at most as many rounds as keys.
    for (;;) {
        try {
            reading.settings = decodeObject(root);
            return reading;
        } catch (RunnerSettingsError& error) {
            // Every refusal names a key that is there: the defaults pass
            // every rule.
            if (error.kind() != RunnerSettingsError::Kind::invalid || object->erase(error.key()) == 0) {
                throw;
            }
            reading.leftOut.push_back(std::move(error));
        }
    }
}

std::vector<std::string> RunnerSettingsReading::leftOutKeys() const {
    std::vector<std::string> keys;
    keys.reserve(leftOut.size());
    for (const RunnerSettingsError& error : leftOut) {
        keys.push_back(error.key());
    }
    return keys;
}

namespace {

RunnerSettings decodeObject(const JSONValue& root) {
    RunnerSettings s = RunnerSettings::defaults();
    const JSONValue* v = nullptr;
    if ((v = present(root, "maxConcurrentRuns"))) {
        s.maxConcurrentRuns = readWholeNumber("maxConcurrentRuns", *v);
    }
    if ((v = present(root, "maxLoadPerCpu"))) {
        s.maxLoadPerCpu = readNumber("maxLoadPerCpu", *v);
        s.loadGateEnabled = true;
    }
    if ((v = present(root, "loadGateEnabled"))) {
        s.loadGateEnabled = readBool("loadGateEnabled", *v);
    }
    if ((v = present(root, "niceFloor"))) {
        s.niceFloor = readWholeNumber("niceFloor", *v);
    }
    if ((v = present(root, "maxPriorityWait"))) {
        s.maxPriorityWait = readNumber("maxPriorityWait", *v);
    }
    if (const JSONValue* deferral = root.find("maxLoadDeferral")) {
        // Unlike the other keys, null here means "never give up".
        if (deferral->isNull()) {
            s.maxLoadDeferral.reset();
        } else {
            s.maxLoadDeferral = readNumber("maxLoadDeferral", *deferral);
        }
    }
    if ((v = present(root, "editorBundleID"))) {
        s.editorBundleID = readText("editorBundleID", *v);
    }
    if ((v = present(root, "injectDefaultPath"))) {
        s.injectDefaultPath = readBool("injectDefaultPath", *v);
    }
    if ((v = present(root, "trashRetentionDays"))) {
        s.trashRetentionDays = readWholeNumber("trashRetentionDays", *v);
    }
    if ((v = present(root, "networkWaitEnabled"))) {
        s.networkWaitEnabled = readBool("networkWaitEnabled", *v);
    }
    if ((v = present(root, "networkWaitTimeout"))) {
        s.networkWaitTimeout = readNumber("networkWaitTimeout", *v);
    }
    if ((v = present(root, "networkWaitExempt"))) {
        s.networkWaitExempt = readTextList("networkWaitExempt", *v);
    }
    if ((v = present(root, "cutoverVerifyUptime"))) {
        s.cutoverVerifyUptime = readNumber("cutoverVerifyUptime", *v);
    }
    if ((v = present(root, "healthFailureThreshold"))) {
        s.healthFailureThreshold = readWholeNumber("healthFailureThreshold", *v);
    }
    if ((v = present(root, "ownedPrefixes"))) {
        s.ownedPrefixes = readTextList("ownedPrefixes", *v);
    }
    if ((v = present(root, "detectExternalPlists"))) {
        s.detectExternalPlists = readBool("detectExternalPlists", *v);
    }
    return s.validated();
}

}  // namespace

std::string RunnerSettings::encoded() const {
    auto found = problems();
    if (!found.empty()) {
        throw std::move(found.front());
    }
    JSONValue::Object object;
    object["loadGateEnabled"] = loadGateEnabled;
    object["maxLoadPerCpu"] = maxLoadPerCpu;
    object["maxPriorityWait"] = maxPriorityWait;
    object["editorBundleID"] = editorBundleID;
    object["injectDefaultPath"] = injectDefaultPath;
    object["trashRetentionDays"] = JSONValue(trashRetentionDays);
    object["networkWaitEnabled"] = networkWaitEnabled;
    object["networkWaitTimeout"] = networkWaitTimeout;
    JSONValue::Array exempt(networkWaitExempt.begin(), networkWaitExempt.end());
    object["networkWaitExempt"] = std::move(exempt);
    object["cutoverVerifyUptime"] = cutoverVerifyUptime;
    object["healthFailureThreshold"] = JSONValue(healthFailureThreshold);
    object["maxLoadDeferral"] = maxLoadDeferral ? JSONValue(*maxLoadDeferral) : JSONValue::null();
    if (maxConcurrentRuns) {
        object["maxConcurrentRuns"] = JSONValue(*maxConcurrentRuns);
    }
    if (niceFloor) {
        object["niceFloor"] = JSONValue(*niceFloor);
    }
    if (detectExternalPlists) {
        object["detectExternalPlists"] = *detectExternalPlists;
    }
    if (!equalsBuiltInOwnedPrefixes(ownedPrefixes)) {
        object["ownedPrefixes"] = JSONValue::Array(ownedPrefixes.begin(), ownedPrefixes.end());
    }
    return json::write(JSONValue(std::move(object)), json::kFileStyle);
}

}  // namespace marnow
