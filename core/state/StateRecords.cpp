// JSON forms of the runtime-state records, their constructors and rules.
#include <cmath>
#include <limits>

#include "core/job/JobDecodingError.hpp"
#include "core/state/Heartbeat.hpp"
#include "core/state/JobRuntimeState.hpp"
#include "core/state/RecordedExit.hpp"
#include "core/state/RunRecord.hpp"
#include "core/state/StateStoreResults.hpp"

namespace marnow {

namespace {

constexpr std::string_view kSubject = "a state record";

[[noreturn]] void failDecode(JobDecodingError::Kind kind, std::string_view key, std::string description) {
    throw JobDecodingError(kind, std::string(key), std::move(description), kSubject);
}

// Reads the members of one JSON object.
class Reader {
  public:
    explicit Reader(const JSONValue& value) {
        object_ = value.ifObject();
        if (object_ == nullptr) {
            failDecode(JobDecodingError::Kind::typeMismatch, "",
                       "expected an object, found " + std::string(kindName(value.kind())));
        }
    }

    // The member, or nullptr when it is missing or null.
    const JSONValue* optional(std::string_view key) const {
        auto it = object_->find(key);
        if (it == object_->end() || it->second.isNull()) {
            return nullptr;
        }
        return &it->second;
    }

    const JSONValue& required(std::string_view key) const {
        auto it = object_->find(key);
        if (it == object_->end()) {
            failDecode(JobDecodingError::Kind::keyNotFound, key, "missing required key");
        }
        if (it->second.isNull()) {
            failDecode(JobDecodingError::Kind::valueNotFound, key, "null where a value is required");
        }
        return it->second;
    }

    static std::int64_t int64(const JSONValue& v, std::string_view key) {
        if (!v.isInt()) {
            failDecode(JobDecodingError::Kind::typeMismatch, key,
                       "expected an integer, found " + std::string(kindName(v.kind())));
        }
        return v.asInt();
    }
    static std::int32_t int32(const JSONValue& v, std::string_view key) {
        const std::int64_t n = int64(v, key);
        if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) {
            failDecode(JobDecodingError::Kind::dataCorrupted, key,
                       "number " + std::to_string(n) + " does not fit a 32-bit integer");
        }
        return static_cast<std::int32_t>(n);
    }
    static bool boolean(const JSONValue& v, std::string_view key) {
        if (!v.isBool()) {
            failDecode(JobDecodingError::Kind::typeMismatch, key,
                       "expected a Boolean, found " + std::string(kindName(v.kind())));
        }
        return v.asBool();
    }
    static std::string string(const JSONValue& v, std::string_view key) {
        if (!v.isString()) {
            failDecode(JobDecodingError::Kind::typeMismatch, key,
                       "expected a string, found " + std::string(kindName(v.kind())));
        }
        return v.asString();
    }
    static Date date(const JSONValue& v, std::string_view key) {
        if (v.isInt()) {
            return Date(static_cast<double>(v.asInt()));
        }
        if (v.isDouble()) {
            return Date(v.asDouble());
        }
        failDecode(JobDecodingError::Kind::typeMismatch, key,
                   "expected a number of seconds, found " + std::string(kindName(v.kind())));
    }

    std::int64_t requiredInt64(std::string_view key) const { return int64(required(key), key); }
    std::int32_t requiredInt32(std::string_view key) const { return int32(required(key), key); }
    bool requiredBool(std::string_view key) const { return boolean(required(key), key); }
    std::string requiredString(std::string_view key) const { return string(required(key), key); }
    Date requiredDate(std::string_view key) const { return date(required(key), key); }

    std::optional<std::int64_t> optionalInt64(std::string_view key) const {
        const JSONValue* v = optional(key);
        return v ? std::optional(int64(*v, key)) : std::nullopt;
    }
    std::optional<std::int32_t> optionalInt32(std::string_view key) const {
        const JSONValue* v = optional(key);
        return v ? std::optional(int32(*v, key)) : std::nullopt;
    }
    std::optional<bool> optionalBool(std::string_view key) const {
        const JSONValue* v = optional(key);
        return v ? std::optional(boolean(*v, key)) : std::nullopt;
    }
    std::optional<std::string> optionalString(std::string_view key) const {
        const JSONValue* v = optional(key);
        return v ? std::optional(string(*v, key)) : std::nullopt;
    }
    std::optional<Date> optionalDate(std::string_view key) const {
        const JSONValue* v = optional(key);
        return v ? std::optional(date(*v, key)) : std::nullopt;
    }

  private:
    const JSONValue::Object* object_ = nullptr;
};

// Decoding a nested record reports its keys under the outer key.
template <typename F>
auto nested(std::string_view key, F&& decode) {
    try {
        return decode();
    } catch (const JobDecodingError& e) {
        const std::string path = e.path().empty() ? std::string(key) : std::string(key) + "." + e.path();
        throw JobDecodingError(e.kind(), path, e.description(), kSubject);
    }
}

template <typename T>
void put(JSONValue::Object& o, const char* key, const std::optional<T>& value) {
    if (value) {
        o.emplace(key, JSONValue(*value));
    }
}

void putDate(JSONValue::Object& o, const char* key, const std::optional<Date>& value) {
    if (value) {
        o.emplace(key, JSONValue(value->secondsSince1970()));
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// ProcessStartTime

JSONValue processStartTimeToJSON(const ProcessStartTime& time) {
    return JSONValue::object({{"seconds", JSONValue(static_cast<long long>(time.seconds))},
                              {"microseconds", JSONValue(static_cast<int>(time.microseconds))}});
}

ProcessStartTime processStartTimeFromJSON(const JSONValue& value) {
    const Reader r(value);
    ProcessStartTime t;
    t.seconds = r.requiredInt64("seconds");
    t.microseconds = r.requiredInt32("microseconds");
    return t;
}

// ---------------------------------------------------------------------------
// RecordedExit

RecordedExit::RecordedExit(ExitKind kind, Date atIn) : at(atIn) {
    switch (kind.kind()) {
        case ExitKind::Case::status:
            exitKind = Kind::status;
            code = kind.value();
            break;
        case ExitKind::Case::signal:
            exitKind = Kind::signal;
            code = kind.value();
            break;
        case ExitKind::Case::unknown:
            exitKind = Kind::unknown;
            break;
    }
}

std::optional<ExitKind> RecordedExit::kind() const noexcept {
    if (exitKind == Kind::unknown) {
        return code ? std::nullopt : std::optional(ExitKind::unknown());
    }
    if (!code) {
        return std::nullopt;
    }
    return exitKind == Kind::status ? ExitKind::status(*code) : ExitKind::signal(*code);
}

JSONValue RecordedExit::toJSON() const {
    JSONValue::Object o;
    o.emplace("exitKind", JSONValue(rawValue(exitKind)));
    if (code) {
        o.emplace("code", JSONValue(static_cast<int>(*code)));
    }
    o.emplace("at", JSONValue(at.secondsSince1970()));
    return JSONValue(std::move(o));
}

RecordedExit RecordedExit::fromJSON(const JSONValue& value) {
    const Reader r(value);
    RecordedExit e;
    const auto kind = fromRawValue<RecordedExit::Kind>(r.requiredString("exitKind"));
    e.exitKind = kind.value_or(RecordedExit::Kind::unknown);
    e.code = r.optionalInt32("code");
    e.at = r.requiredDate("at");
    if (!kind || !e.kind()) {
        failDecode(JobDecodingError::Kind::dataCorrupted, "exitKind", "bad exit record");
    }
    return e;
}

// ---------------------------------------------------------------------------
// JobRuntimeState

JobRuntimeState::JobRuntimeState(std::string labelIn, std::string phaseIn, std::optional<std::int32_t> pidIn,
                                 std::optional<ProcessStartTime> pidStartTimeIn, bool hasRunIn,
                                 std::string bootSessionIDIn, std::optional<RecordedExit> lastExitIn,
                                 std::optional<Date> nextDueIn, std::optional<bool> stoppedByOwnerIn,
                                 std::optional<bool> forcedEnableIn, std::optional<Date> lastStartIn,
                                 std::optional<std::int64_t> consecutiveFailuresIn)
    : label(std::move(labelIn)),
      phase(std::move(phaseIn)),
      pid(pidIn),
      pidStartTime(pidStartTimeIn),
      hasRun(hasRunIn),
      bootSessionID(std::move(bootSessionIDIn)),
      lastExit(std::move(lastExitIn)),
      nextDue(nextDueIn),
      lastStart(lastStartIn),
      stoppedByOwner(stoppedByOwnerIn),
      forcedEnable(forcedEnableIn),
      consecutiveFailures(consecutiveFailuresIn) {}

JobRuntimeState JobRuntimeState::snapshot(std::string label, const SupervisorState& supervisor,
                                          std::string bootSessionID, std::optional<RecordedExit> lastExit,
                                          std::optional<Date> nextDue, bool stoppedByOwner, bool forcedEnable,
                                          std::optional<Date> lastStart,
                                          std::optional<std::int64_t> consecutiveFailures) {
    std::optional<std::int32_t> pid;
    std::optional<ProcessStartTime> start;
    if (const auto* running = supervisor.phase.as<SupervisorPhase::Running>()) {
        pid = running->pid;
        start = running->startTime;
    } else if (const auto* stopping = supervisor.phase.as<SupervisorPhase::Stopping>()) {
        pid = stopping->pid;
        start = stopping->startTime;
    }
    return JobRuntimeState(std::move(label), std::string(supervisor.phase.name()), pid, start,
                           supervisor.hasRun, std::move(bootSessionID), std::move(lastExit), nextDue,
                           stoppedByOwner ? std::optional(true) : std::nullopt,
                           forcedEnable ? std::optional(true) : std::nullopt, lastStart, consecutiveFailures);
}

JobRuntimeState JobRuntimeState::forBoot(const std::string& id) const {
    if (bootSessionID == id) {
        return *this;
    }
    JobRuntimeState copy = *this;
    copy.bootSessionID = id;
    copy.pid.reset();
    copy.pidStartTime.reset();
    copy.hasRun = false;
    copy.phase = "idle";
    copy.stoppedByOwner.reset();
    return copy;
}

std::optional<std::string> JobRuntimeState::validationProblem(std::string_view fileLabel) const {
    if (schemaVersion != currentSchemaVersion) {
        return "unsupported schemaVersion " + std::to_string(schemaVersion);
    }
    if (label != fileLabel) {
        return "label " + label + " does not match file name";
    }
    if (bootSessionID.empty()) {
        return std::string("empty bootSessionID");
    }
    if (pid.has_value() != pidStartTime.has_value()) {
        return std::string("pid and pidStartTime must be set together");
    }
    // Start times count from boot, so the first second after boot is 0.
    if (pid && !(*pid >= 2 && pidStartTime->seconds >= 0 && pidStartTime->microseconds >= 0 &&
                 pidStartTime->microseconds < 1'000'000)) {
        return std::string("invalid pid or start time");
    }
    return std::nullopt;
}

JSONValue JobRuntimeState::toJSON() const {
    JSONValue::Object o;
    o.emplace("schemaVersion", JSONValue(static_cast<long long>(schemaVersion)));
    o.emplace("label", JSONValue(label));
    o.emplace("phase", JSONValue(phase));
    if (pid) {
        o.emplace("pid", JSONValue(static_cast<int>(*pid)));
    }
    if (pidStartTime) {
        o.emplace("pidStartTime", processStartTimeToJSON(*pidStartTime));
    }
    o.emplace("hasRun", JSONValue(hasRun));
    o.emplace("bootSessionID", JSONValue(bootSessionID));
    if (lastExit) {
        o.emplace("lastExit", lastExit->toJSON());
    }
    putDate(o, "nextDue", nextDue);
    putDate(o, "lastStart", lastStart);
    put(o, "stoppedByOwner", stoppedByOwner);
    put(o, "forcedEnable", forcedEnable);
    if (consecutiveFailures) {
        o.emplace("consecutiveFailures", JSONValue(static_cast<long long>(*consecutiveFailures)));
    }
    return JSONValue(std::move(o));
}

JobRuntimeState JobRuntimeState::fromJSON(const JSONValue& value) {
    const Reader r(value);
    JobRuntimeState s;
    s.schemaVersion = r.requiredInt64("schemaVersion");
    s.label = r.requiredString("label");
    s.phase = r.requiredString("phase");
    s.pid = r.optionalInt32("pid");
    if (const JSONValue* start = r.optional("pidStartTime")) {
        s.pidStartTime = nested("pidStartTime", [&] { return processStartTimeFromJSON(*start); });
    }
    s.hasRun = r.requiredBool("hasRun");
    s.bootSessionID = r.requiredString("bootSessionID");
    if (const JSONValue* exit = r.optional("lastExit")) {
        s.lastExit = nested("lastExit", [&] { return RecordedExit::fromJSON(*exit); });
    }
    s.nextDue = r.optionalDate("nextDue");
    s.lastStart = r.optionalDate("lastStart");
    s.stoppedByOwner = r.optionalBool("stoppedByOwner");
    s.forcedEnable = r.optionalBool("forcedEnable");
    s.consecutiveFailures = r.optionalInt64("consecutiveFailures");
    return s;
}

// ---------------------------------------------------------------------------
// RunRecord

JSONValue RunRecord::toJSON() const {
    JSONValue::Object o;
    o.emplace("label", JSONValue(label));
    o.emplace("trigger", JSONValue(trigger));
    o.emplace("startedAt", JSONValue(startedAt.secondsSince1970()));
    if (pid) {
        o.emplace("pid", JSONValue(static_cast<int>(*pid)));
    }
    o.emplace("queuedMs", JSONValue(static_cast<long long>(queuedMs)));
    o.emplace("skippedOverlap", JSONValue(skippedOverlap));
    if (exit) {
        o.emplace("exit", exit->toJSON());
    }
    put(o, "skipReason", skipReason);
    if (skipSuppressed) {
        o.emplace("skipSuppressed", JSONValue(static_cast<long long>(*skipSuppressed)));
    }
    put(o, "runBy", runBy);
    return JSONValue(std::move(o));
}

RunRecord RunRecord::fromJSON(const JSONValue& value) {
    const Reader r(value);
    RunRecord rec;
    rec.label = r.requiredString("label");
    rec.trigger = r.requiredString("trigger");
    rec.startedAt = r.requiredDate("startedAt");
    rec.pid = r.optionalInt32("pid");
    rec.queuedMs = r.requiredInt64("queuedMs");
    rec.skippedOverlap = r.requiredBool("skippedOverlap");
    if (const JSONValue* exit = r.optional("exit")) {
        rec.exit = nested("exit", [&] { return RecordedExit::fromJSON(*exit); });
    }
    rec.skipReason = r.optionalString("skipReason");
    rec.skipSuppressed = r.optionalInt64("skipSuppressed");
    rec.runBy = r.optionalString("runBy");
    return rec;
}

// ---------------------------------------------------------------------------
// Heartbeat

double Heartbeat::age(Date now) const noexcept {
    const double age = now - at;
    return (std::isnan(age) || age < 0) ? 0.0 : age;
}

JSONValue Heartbeat::toJSON() const {
    return JSONValue::object({{"at", JSONValue(at.secondsSince1970())},
                              {"pid", JSONValue(static_cast<int>(pid))},
                              {"bootSessionID", JSONValue(bootSessionID)},
                              {"tick", JSONValue(static_cast<long long>(tick))}});
}

Heartbeat Heartbeat::fromJSON(const JSONValue& value) {
    const Reader r(value);
    // One by one, so the first missing key in order is the one reported.
    Heartbeat hb;
    hb.at = r.requiredDate("at");
    hb.pid = r.requiredInt32("pid");
    hb.bootSessionID = r.requiredString("bootSessionID");
    hb.tick = r.requiredInt64("tick");
    return hb;
}

}  // namespace marnow
