// The JSON coding of the job model: every record's toJSON()/fromJSON(), the
// job file's encoded()/decode()/decodeValidated(), and the decoding error.
//
// Reading follows one rule everywhere: a known member that is absent or null
// takes its default (or fails when required), a known member of the wrong
// JSON type fails, and every other member goes to the record's extras.
// Writing emits the known members by their rules, then every extra whose
// name is not a known member name.
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/job/JobDecodingError.hpp"
#include "core/job/JobDefinition.hpp"
#include "core/job/JobDefinitionError.hpp"
#include "core/job/RawValue.hpp"
#include "core/json/JSON.hpp"
#include "core/text/NumberFormat.hpp"

namespace marnow {

// ---------------------------------------------------------------------------
// The decoding error

JobDecodingError::JobDecodingError(Kind kind, std::string path, std::string description,
                                   std::string_view subject)
    : kind_(kind), path_(std::move(path)), description_(std::move(description)) {
    // Composed last, because locatedDescription() reads path_ and description_. A full message
    // looks like "cannot read the job file: argv[1]: expected a string, found 3".
    message_ = "cannot read " + std::string(subject) + ": " + locatedDescription();
}

// An empty path stands for the whole value being read, so no separator goes before the
// description.
std::string JobDecodingError::locatedDescription() const {
    return path_.empty() ? description_ : path_ + ": " + description_;
}

// Builds a new error so that the message is composed again around the new subject; kind, path and
// description stay as they were.
JobDecodingError JobDecodingError::withSubject(std::string_view subject) const {
    return JobDecodingError(kind_, path_, description_, subject);
}

namespace {

using Kind = JobDecodingError::Kind;
using Names = std::span<const std::string_view>;

// The place of a value inside the value being read, as a chain of frames on
// the reader's stack; rendered only when an error is thrown.
class Path {
  public:
    // The root frame. It renders as nothing, so an error about the whole value carries an empty
    // path.
    Path() = default;
    // Keeps a pointer to the parent and a view of the key, so a frame must not outlive either. The
    // readers pass frames down as temporaries, which live until the called reader returns.
    Path(const Path& parent, std::string_view key) : parent_(&parent), key_(key), isIndex_(false) {}
    Path(const Path& parent, std::size_t index) : parent_(&parent), index_(index), isIndex_(true) {}

    std::string render() const {
        std::string out;
        append(out);
        return out;
    }

  private:
    // Recurses to the root before adding its own part, so the frames come out from the outermost
    // inwards: triggers, calendar, 2 and hour give triggers.calendar[2].hour.
    void append(std::string& out) const {
        if (parent_ == nullptr) {
            return;
        }
        parent_->append(out);
        if (isIndex_) {
            out += '[';
            out += std::to_string(index_);
            out += ']';
        } else {
            // The dot goes between parts, so the first key has none, while a key after an index
            // does, as in [0].path.
            if (!out.empty()) {
                out += '.';
            }
            out += key_;
        }
    }

    const Path* parent_ = nullptr;
    std::string_view key_;
    std::size_t index_ = 0;
    bool isIndex_ = false;
};

// "an integer", "1.5", "a string" ...: what was found, for messages. Texts
// are not repeated (they may be anything, a secret included); numbers are.
std::string found(const JSONValue& value) {
    switch (value.kind()) {
        case JSONValue::Kind::Bool:
            return value.asBool() ? "true" : "false";
        case JSONValue::Kind::Int:
            return std::to_string(value.asInt());
        case JSONValue::Kind::Double:
            return formatDouble(value.asDouble());
        case JSONValue::Kind::String:
            return "a string";
        case JSONValue::Kind::Array:
            return "an array";
        case JSONValue::Kind::Object:
            return "an object";
        case JSONValue::Kind::Null:
            return "null";
    }
    // For a kind outside the enumeration; the cases above cover the listed ones.
    return "a value";
}

// Null gets a kind of its own, so a caller can tell an empty member from one of the wrong type.
// The function does not return, which lets the readers end on this call without a return
// statement.
[[noreturn]] void mismatch(const JSONValue& value, const Path& path, std::string_view expected) {
    throw JobDecodingError(value.isNull() ? Kind::valueNotFound : Kind::typeMismatch, path.render(),
                           "expected " + std::string(expected) + ", found " + found(value));
}

// Strict: the numbers 0 and 1 and the text "true" are mismatches, not booleans.
bool readBool(const JSONValue& value, const Path& path) {
    if (const bool* b = value.ifBool()) {
        return *b;
    }
    mismatch(value, path, "true or false");
}

std::int64_t readInt(const JSONValue& value, const Path& path) {
    if (const std::int64_t* i = value.ifInt()) {
        return *i;
    }
    if (const double* d = value.ifDouble()) {
        // A whole number written with a fraction or an exponent (2.0, 1e2) is
        // still an integer; anything else is not.
        constexpr double kLimit = 9223372036854775808.0;  // 2^63
        // The range is tested before the cast, because converting a double that does not fit is
        // undefined behaviour. The two ends differ: -2^63 fits in 64 signed bits and 2^63 does
        // not, hence >= below and < above. 1e2 gives 100; 1.5 fails the trunc test, and
        // 9223372036854775808.0 fails the upper bound.
        if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -kLimit && *d < kLimit) {
            return static_cast<std::int64_t>(*d);
        }
        // The value is a number, just not a usable one, so the kind is dataCorrupted and not
        // typeMismatch.
        throw JobDecodingError(Kind::dataCorrupted, path.render(),
                               "expected a whole number within 64 signed bits, found " + found(value));
    }
    mismatch(value, path, "an integer");
}

std::string readString(const JSONValue& value, const Path& path) {
    if (const std::string* s = value.ifString()) {
        return *s;
    }
    mismatch(value, path, "a string");
}

// Reads the elements in order and stops at the first that throws, so no partly filled vector gets
// out. The text in expected is used when the value is no array at all; a fault inside is worded by
// the element's reader and placed by its index, counted from 0.
template <typename Element>
std::vector<Element> readArray(const JSONValue& value, const Path& path,
                               Element (*readElement)(const JSONValue&, const Path&),
                               std::string_view expected) {
    const JSONValue::Array* array = value.ifArray();
    if (array == nullptr) {
        mismatch(value, path, expected);
    }
    std::vector<Element> out;
    out.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
        out.push_back(readElement((*array)[i], Path(path, i)));
    }
    return out;
}

std::map<std::string, bool, std::less<>> readBoolMap(const JSONValue& value, const Path& path) {
    const JSONValue::Object* object = value.ifObject();
    if (object == nullptr) {
        mismatch(value, path, "an object of true or false values");
    }
    std::map<std::string, bool, std::less<>> out;
    for (const auto& [name, member] : *object) {
        // The hint affects speed alone: names arriving in ascending order go in without a search,
        // and names in another order still land where they belong. One member that is not a
        // boolean fails the whole map.
        out.emplace_hint(out.end(), name, readBool(member, Path(path, name)));
    }
    return out;
}

// The path is rendered on every call, even for a good word, because enumFromJSON() takes it as
// text.
template <HasRawValues E>
E readEnum(const JSONValue& value, const Path& path) {
    return enumFromJSON<E>(value, path.render());
}

// A linear scan is enough, as the longest list has 14 names. The comparison is exact, so a name in
// different case counts as unknown.
bool isKnown(Names known, std::string_view name) {
    for (std::string_view k : known) {
        if (k == name) {
            return true;
        }
    }
    return false;
}

// Reads the members of one record's object.
class ObjectReader {
  public:
    // Refuses anything but an object before a member is asked for, so object_ is not null once
    // construction is done and the methods below use it untested.
    ObjectReader(const JSONValue& value, const Path& path, Names known) : path_(path), known_(known) {
        object_ = value.ifObject();
        if (object_ == nullptr) {
            mismatch(value, path, "an object");
        }
    }

    const Path& path() const { return path_; }

    // The member, or nullptr when it is absent or null.
    const JSONValue* member(std::string_view name) const {
        const auto it = object_->find(name);
        if (it == object_->end() || it->second.isNull()) {
            return nullptr;
        }
        // Points into the value being read, so it is good for as long as that value is left alone.
        return &it->second;
    }

    // T comes from the fallback, which is why callers spell out the type of an empty container.
    // The fallback is built before the call, so it costs its construction even when the member is
    // there.
    template <typename T, typename Read>
    T read(std::string_view name, T fallback, Read readValue) const {
        const JSONValue* m = member(name);
        return m == nullptr ? std::move(fallback) : readValue(*m, Path(path_, name));
    }

    // T cannot be deduced from the arguments, so callers name it. Absent and null both give
    // nothing, and the writers leave out what is not set, so an optional member that was null is
    // gone after a read and a write.
    template <typename T, typename Read>
    std::optional<T> readOptional(std::string_view name, Read readValue) const {
        const JSONValue* m = member(name);
        if (m == nullptr) {
            return std::nullopt;
        }
        return readValue(*m, Path(path_, name));
    }

    bool boolean(std::string_view name, bool fallback) const { return read(name, fallback, readBool); }
    std::int64_t integer(std::string_view name, std::int64_t fallback) const {
        return read(name, fallback, readInt);
    }
    std::optional<std::int64_t> optionalInteger(std::string_view name) const {
        return readOptional<std::int64_t>(name, readInt);
    }
    std::string string(std::string_view name, std::string fallback) const {
        return read(name, std::move(fallback), readString);
    }
    std::optional<std::string> optionalString(std::string_view name) const {
        return readOptional<std::string>(name, readString);
    }
    // A single string is not taken for a list of one, unlike the calendar, where readCalendar()
    // accepts a bare entry.
    std::vector<std::string> strings(std::string_view name) const {
        return read(name, std::vector<std::string>{}, [](const JSONValue& v, const Path& p) {
            return readArray<std::string>(v, p, readString, "an array of strings");
        });
    }

    // A member without which the record cannot be read.
    const JSONValue& required(std::string_view name) const {
        // Looks the name up itself because member() merges two failures that are told apart here.
        // A missing argv is reported at the path of the record that lacks it; a null one is
        // reported at argv itself.
        const auto it = object_->find(name);
        if (it == object_->end()) {
            throw JobDecodingError(Kind::keyNotFound, path_.render(),
                                   "the required member \"" + std::string(name) + "\" is missing");
        }
        if (it->second.isNull()) {
            throw JobDecodingError(Kind::valueNotFound, Path(path_, name).render(),
                                   "the required member is null");
        }
        return it->second;
    }

    // Every member whose name is not a known member name.
    JSONValue::Object extras() const {
        // Goes by name alone, so a known member that was null is not copied either and cannot come
        // back through the extras.
        JSONValue::Object out;
        for (const auto& [name, member] : *object_) {
            if (!isKnown(known_, name)) {
                out.emplace_hint(out.end(), name, member);
            }
        }
        return out;
    }

  private:
    // Refers to the caller's frame, just as known_ and object_ refer to data held elsewhere, so a
    // reader is meant to live on the stack inside one read function and not to be stored.
    const Path& path_;
    Names known_;
    const JSONValue::Object* object_ = nullptr;
};

// Builds one record's object.
class ObjectWriter {
  public:
    explicit ObjectWriter(Names known) : known_(known) {}

    // Overwrites, while finish() does not, so a put decides the value of its name.
    void put(std::string_view name, JSONValue value) {
        object_.insert_or_assign(std::string(name), std::move(value));
    }
    template <typename T, typename Convert>
    void putIfPresent(std::string_view name, const std::optional<T>& value, Convert convert) {
        if (value) {
            put(name, convert(*value));
        }
    }
    void putIfPresent(std::string_view name, const std::optional<std::int64_t>& value) {
        if (value) {
            put(name, JSONValue(static_cast<long long>(*value)));
        }
    }
    void putIfPresent(std::string_view name, const std::optional<std::string>& value) {
        if (value) {
            put(name, JSONValue(*value));
        }
    }

    // Writes the extras, never under a known member name, and gives the object.
    JSONValue finish(const JSONValue::Object& extras) && {
        // The names are tested again although extras() has already filtered them, because extras
        // is an open field that code can fill as well. The test also covers members that were left
        // out: an extra called "nice" does not stand in for a limit that is not set.
        for (const auto& [name, value] : extras) {
            if (!isKnown(known_, name)) {
                object_.emplace(name, value);
            }
        }
        // Moves the object out, so the writer is spent afterwards. That is why finish() can be
        // called only on an rvalue and callers write std::move(w).
        return JSONValue(std::move(object_));
    }

  private:
    Names known_;
    JSONValue::Object object_;
};

// std::int64_t is long on some platforms and long long on others; the cast settles on one type for
// the JSONValue constructor.
JSONValue intValue(std::int64_t value) {
    return JSONValue(static_cast<long long>(value));
}

JSONValue stringArray(const std::vector<std::string>& values) {
    JSONValue::Array out;
    out.reserve(values.size());
    for (const std::string& v : values) {
        out.emplace_back(v);
    }
    return JSONValue(std::move(out));
}

JSONValue boolMap(const std::map<std::string, bool, std::less<>>& values) {
    JSONValue::Object out;
    for (const auto& [name, value] : values) {
        out.emplace_hint(out.end(), name, JSONValue(value));
    }
    return JSONValue(std::move(out));
}

// ---------------------------------------------------------------------------
// Known member names of each record

constexpr std::array<std::string_view, 13> kJobNames{
    "schemaVersion", "label",    "enabled", "notes",  "argv",  "workingDirectory", "env", "stdout",
    "stderr",        "triggers", "limits",  "policy", "origin"};
// These lists serve both directions: a reader keeps a name missing from its list as an extra, and
// the writer lets such an extra through. A new member of a record must be entered here and the
// length raised with it, or its value would land both in the field and in the extras.
constexpr std::array<std::string_view, 6> kTriggersNames{"atStart",   "interval",   "calendar",
                                                         "keepAlive", "watchPaths", "manual"};
constexpr std::array<std::string_view, 5> kCalendarNames{"minute", "hour", "day", "weekday", "month"};
constexpr std::array<std::string_view, 3> kKeepAliveNames{"mode", "pathState", "otherJobEnabled"};
constexpr std::array<std::string_view, 7> kLimitsNames{
    "throttleSeconds", "exitTimeoutSeconds", "nice", "lowPriorityIO", "qos", "maxLogBytes", "maxLogFiles"};
constexpr std::array<std::string_view, 14> kPolicyNames{
    "catchUp",     "catchUpMaxMinutes", "countsAgainstCap",  "quitSentinel",   "requiresPaths",
    "requiresTCP", "benignExitCodes",   "keepNative",        "launchOnlyOnce", "abandonProcessGroup",
    "sessionType", "migrateLast",       "readoptOnRecreate", "runAs"};
// Names are checked within one object, so this label and the job's own label do not meet.
constexpr std::array<std::string_view, 3> kOriginNames{"importedFrom", "label", "plistSha256"};
constexpr std::array<std::string_view, 1> kKeychainNames{"keychain"};
constexpr std::array<std::string_view, 4> kIssueNames{"severity", "code", "path", "message"};

// ---------------------------------------------------------------------------
// Readers with a path, shared by the public entry points

CalendarEntry readCalendarEntry(const JSONValue& value, const Path& path) {
    const ObjectReader r(value, path, kCalendarNames);
    // A brace list is evaluated from left to right, so with several faulty members the error names
    // the first in this order: a bad minute is reported before a bad hour.
    CalendarEntry entry{r.optionalInteger("minute"), r.optionalInteger("hour"), r.optionalInteger("day"),
                        r.optionalInteger("weekday"), r.optionalInteger("month")};
    // The constructor takes no extras, so they are added afterwards; without this step unknown
    // members would be lost at the next write.
    entry.extras = r.extras();
    return entry;
}

// An array of entries, or one entry object. For an array the error is the
// array's own (it names the faulty entry); for anything else it is the
// error of reading one entry.
std::vector<CalendarEntry> readCalendar(const JSONValue& value, const Path& path) {
    // Chooses by kind and does not try one form after the other, so the error belongs to the form
    // that was used. {"hour":3} becomes a list of one, which Triggers::toJSON() then writes as an
    // array; [] gives an empty list.
    if (value.isArray()) {
        return readArray<CalendarEntry>(value, path, readCalendarEntry, "an array of calendar entries");
    }
    return {readCalendarEntry(value, path)};
}

KeepAlive readKeepAlive(const JSONValue& value, const Path& path) {
    // The short form: a bare word is a mode with empty maps and no extras, the same state that
    // KeepAlive::toJSON() writes as a bare word.
    if (const std::string* word = value.ifString()) {
        const auto mode = fromRawValue<KeepAliveMode>(*word);
        if (!mode) {
            throw JobDecodingError(Kind::dataCorrupted, path.render(), "unknown keepAlive mode " + *word);
        }
        return KeepAlive(*mode, {}, {});
    }
    const ObjectReader r(value, path, kKeepAliveNames);
    // In the long form mode may be left out and is then never, even when one of the maps is
    // filled. A value that is neither a string nor an object has already failed in the reader's
    // constructor.
    KeepAlive keepAlive{r.read("mode", KeepAliveMode::never, readEnum<KeepAliveMode>),
                        r.read("pathState", std::map<std::string, bool, std::less<>>{}, readBoolMap),
                        r.read("otherJobEnabled", std::map<std::string, bool, std::less<>>{}, readBoolMap)};
    keepAlive.extras = r.extras();
    return keepAlive;
}

Triggers readTriggers(const JSONValue& value, const Path& path) {
    const ObjectReader r(value, path, kTriggersNames);
    // Read ahead of the brace list, so a fault in atStart, interval or calendar is reported before
    // one in keepAlive, watchPaths or manual.
    const bool atStart = r.boolean("atStart", false);
    const std::optional<std::int64_t> interval = r.optionalInteger("interval");
    std::vector<CalendarEntry> calendar;
    // Searches the object directly because r.member() would pass null off as absent. asObject()
    // can be called here since the reader's constructor has refused every other kind. An absent
    // calendar leaves the list empty.
    if (const auto it = value.asObject().find("calendar"); it != value.asObject().end()) {
        // Present but null is refused: null is no calendar entry.
        calendar = readCalendar(it->second, Path(path, "calendar"));
    }
    Triggers triggers{atStart,
                      interval,
                      std::move(calendar),
                      r.read("keepAlive", KeepAlive::never(), readKeepAlive),
                      r.strings("watchPaths"),
                      r.boolean("manual", false)};
    triggers.extras = r.extras();
    return triggers;
}

Limits readLimits(const JSONValue& value, const Path& path) {
    const ObjectReader r(value, path, kLimitsNames);
    // The two timeouts get numbers when absent, so {} reads as a throttle of 10 and an exit
    // timeout of 20, and both are written out later. The optional limits stay unset instead, which
    // keeps "not given" apart from any number.
    Limits limits{r.integer("throttleSeconds", 10),
                  r.integer("exitTimeoutSeconds", 20),
                  r.optionalInteger("nice"),
                  r.boolean("lowPriorityIO", false),
                  r.readOptional<QoS>("qos", readEnum<QoS>),
                  r.optionalInteger("maxLogBytes"),
                  r.optionalInteger("maxLogFiles")};
    limits.extras = r.extras();
    return limits;
}

Policy readPolicy(const JSONValue& value, const Path& path) {
    const ObjectReader r(value, path, kPolicyNames);
    // The values go in by position and neighbours share types, so this order must match the one
    // Policy expects: swapping launchOnlyOnce and abandonProcessGroup would still compile.
    // countsAgainstCap is the one boolean here that is true when absent.
    Policy policy{r.read("catchUp", CatchUp::none, readEnum<CatchUp>),
                  r.integer("catchUpMaxMinutes", 60),
                  r.boolean("countsAgainstCap", true),
                  r.optionalString("quitSentinel"),
                  r.strings("requiresPaths"),
                  r.strings("requiresTCP"),
                  r.read("benignExitCodes", std::vector<std::int64_t>{},
                         [](const JSONValue& v, const Path& p) {
                             // The lambda binds the element reader and the wording, giving the
                             // two-argument shape that read() calls. Elements go through
                             // readInt(), so 2.0 is taken as 2.
                             return readArray<std::int64_t>(v, p, readInt, "an array of integers");
                         }),
                  r.optionalString("keepNative"),
                  r.boolean("launchOnlyOnce", false),
                  r.boolean("abandonProcessGroup", false),
                  r.optionalString("sessionType"),
                  r.boolean("migrateLast", false),
                  r.boolean("readoptOnRecreate", false),
                  r.read("runAs", RunAs::user, readEnum<RunAs>)};
    policy.extras = r.extras();
    return policy;
}

Origin readOrigin(const JSONValue& value, const Path& path) {
    const ObjectReader r(value, path, kOriginNames);
    // None of the three is required, so an empty object is a valid origin with nothing set.
    Origin origin{r.optionalString("importedFrom"), r.optionalString("label"),
                  r.optionalString("plistSha256")};
    origin.extras = r.extras();
    return origin;
}

EnvValue readEnvValue(const JSONValue& value, const Path& path) {
    if (const std::string* literal = value.ifString()) {
        return EnvValue::literal(*literal);
    }
    // Tested before the reader is built, whose own message would say "expected an object" and
    // leave out the string form.
    if (!value.isObject()) {
        mismatch(value, path, "a string or a {\"keychain\": account} object");
    }
    const ObjectReader r(value, path, kKeychainNames);
    // The account must be there and be a string. Other members travel inside the reference, from
    // where EnvValue::toJSON() writes them back.
    return EnvValue::keychain(readString(r.required("keychain"), Path(path, "keychain")), r.extras());
}

// Uses no ObjectReader, because the names here are the variables themselves: there is no list of
// known names and nothing goes to extras. A variable set to null is refused and not skipped, and a
// fault in PATH is placed at env.PATH when a job is read.
JobEnvironment readEnvironment(const JSONValue& value, const Path& path) {
    const JSONValue::Object* object = value.ifObject();
    if (object == nullptr) {
        mismatch(value, path, "an object of environment variables");
    }
    JobEnvironment env;
    for (const auto& [name, member] : *object) {
        env.values.emplace_hint(env.values.end(), name, readEnvValue(member, Path(path, name)));
    }
    return env;
}

JobDefinition readJob(const JSONValue& value, const Path& path) {
    const ObjectReader r(value, path, kJobNames);
    // The two members without a default, read first so that a file that is
    // not a job at all says so.
    std::string label = readString(r.required("label"), Path(path, "label"));
    // The member is required, but an empty array passes at this stage.
    std::vector<std::string> argv =
        readArray<std::string>(r.required("argv"), Path(path, "argv"), readString, "an array of strings");
    // A file without a version counts as the current one. Another number is kept as it is read,
    // without a judgement here.
    const std::int64_t schemaVersion = r.integer("schemaVersion", CoreInfo::jobSchemaVersion);
    // A file that does not mention enabled describes a disabled job. An absent limits member gives
    // Limits(), while an empty object goes through readLimits(), so the defaults come from two
    // places and a change to one needs the same change in the other; triggers and policy work the
    // same way.
    JobDefinition job{std::move(label),
                      std::move(argv),
                      r.boolean("enabled", false),
                      r.string("notes", ""),
                      r.optionalString("workingDirectory"),
                      r.read("env", JobEnvironment(), readEnvironment),
                      r.optionalString("stdout"),
                      r.optionalString("stderr"),
                      r.read("triggers", Triggers(), readTriggers),
                      r.read("limits", Limits(), readLimits),
                      r.read("policy", Policy(), readPolicy),
                      r.readOptional<Origin>("origin", readOrigin)};
    // The brace list has no place for the version or the extras, so both are set on the finished
    // job.
    job.schemaVersion = schemaVersion;
    job.extras = r.extras();
    return job;
}

ValidationIssue readIssue(const JSONValue& value, const Path& path) {
    const ObjectReader r(value, path, kIssueNames);
    // All four members are required. Other members are dropped, since an issue, unlike the job's
    // records, keeps no extras.
    return ValidationIssue{
        readEnum<ValidationIssue::Severity>(r.required("severity"), Path(path, "severity")),
        readEnum<ValidationIssue::Code>(r.required("code"), Path(path, "code")),
        readString(r.required("path"), Path(path, "path")),
        readString(r.required("message"), Path(path, "message"))};
}

// Runs a reader on a value of its own, naming `subject` in the error.
template <typename T>
T readWhole(const JSONValue& value, T (*reader)(const JSONValue&, const Path&), const char* subject) {
    try {
        // The root frame is a temporary that lives until the reader returns, long enough for the
        // frames below that point to it.
        return reader(value, Path());
    } catch (const JobDecodingError& e) {
        // The readers throw without naming a subject, because the same reader serves a value on
        // its own and one nested in a job. The outermost call adds it here; place and description
        // are unchanged, and other exceptions pass through.
        throw e.withSubject(subject);
    }
}

}  // namespace

namespace detail {
// Returns the error and leaves the throwing to the caller.
JobDecodingError unknownRawValue(const JSONValue& value, std::string_view typeName, std::string_view allowed,
                                 std::string path) {
    // A string has the right type but the wrong word, hence dataCorrupted. Other kinds are sorted
    // as in mismatch(), with null apart from the rest.
    if (const std::string* raw = value.ifString()) {
        std::string quoted;
        json::appendQuoted(quoted, *raw);
        return JobDecodingError(
            Kind::dataCorrupted, std::move(path),
            quoted + " is not a " + std::string(typeName) + " (" + std::string(allowed) + ")");
    }
    return JobDecodingError(value.isNull() ? Kind::valueNotFound : Kind::typeMismatch, std::move(path),
                            "expected a " + std::string(typeName) + " string, found " + found(value));
}
}  // namespace detail

// ---------------------------------------------------------------------------
// Writers

JSONValue CalendarEntry::toJSON() const {
    // An entry with nothing set and no extras gives {}, which reads back as an entry that matches
    // every minute.
    ObjectWriter w(kCalendarNames);
    w.putIfPresent("minute", minute);
    w.putIfPresent("hour", hour);
    w.putIfPresent("day", day);
    w.putIfPresent("weekday", weekday);
    w.putIfPresent("month", month);
    return std::move(w).finish(extras);
}

JSONValue KeepAlive::toJSON() const {
    // The bare word is used when it loses nothing. Extras count as well, or they would vanish on
    // writing. An object that held just a mode therefore comes back as a word.
    if (pathState.empty() && otherJobEnabled.empty() && extras.empty()) {
        return enumToJSON(mode);
    }
    ObjectWriter w(kKeepAliveNames);
    w.put("mode", enumToJSON(mode));
    // An empty map is left out, and readKeepAlive() turns the missing member back into an empty
    // map.
    if (!pathState.empty()) {
        w.put("pathState", boolMap(pathState));
    }
    if (!otherJobEnabled.empty()) {
        w.put("otherJobEnabled", boolMap(otherJobEnabled));
    }
    return std::move(w).finish(extras);
}

JSONValue Triggers::toJSON() const {
    // Apart from interval, the known triggers are written even at their defaults: an empty
    // calendar appears as [] and an unused keepAlive as its mode word.
    ObjectWriter w(kTriggersNames);
    w.put("atStart", atStart);
    w.putIfPresent("interval", interval);
    JSONValue::Array entries;
    entries.reserve(calendar.size());
    for (const CalendarEntry& entry : calendar) {
        entries.push_back(entry.toJSON());
    }
    w.put("calendar", JSONValue(std::move(entries)));
    w.put("keepAlive", keepAlive.toJSON());
    w.put("watchPaths", stringArray(watchPaths));
    w.put("manual", manual);
    return std::move(w).finish(extras);
}

JSONValue Limits::toJSON() const {
    ObjectWriter w(kLimitsNames);
    w.put("throttleSeconds", intValue(throttleSeconds));
    w.put("exitTimeoutSeconds", intValue(exitTimeoutSeconds));
    w.putIfPresent("nice", nice);
    w.put("lowPriorityIO", lowPriorityIO);
    // The type is spelled out because the bare name of a function template gives the compiler
    // nothing to deduce Convert from.
    w.putIfPresent("qos", qos, enumToJSON<QoS>);
    w.putIfPresent("maxLogBytes", maxLogBytes);
    w.putIfPresent("maxLogFiles", maxLogFiles);
    return std::move(w).finish(extras);
}

JSONValue Policy::toJSON() const {
    ObjectWriter w(kPolicyNames);
    w.put("catchUp", enumToJSON(catchUp));
    w.put("catchUpMaxMinutes", intValue(catchUpMaxMinutes));
    w.put("countsAgainstCap", countsAgainstCap);
    w.putIfPresent("quitSentinel", quitSentinel);
    // Empty lists are left out here, while an empty watchPaths is written by Triggers::toJSON().
    // Reading gives an empty list in both cases, so the difference shows in the file and not in
    // the model.
    if (!requiresPaths.empty()) {
        w.put("requiresPaths", stringArray(requiresPaths));
    }
    if (!requiresTCP.empty()) {
        w.put("requiresTCP", stringArray(requiresTCP));
    }
    if (!benignExitCodes.empty()) {
        JSONValue::Array codes;
        codes.reserve(benignExitCodes.size());
        for (const std::int64_t code : benignExitCodes) {
            codes.push_back(intValue(code));
        }
        w.put("benignExitCodes", JSONValue(std::move(codes)));
    }
    w.putIfPresent("keepNative", keepNative);
    w.put("launchOnlyOnce", launchOnlyOnce);
    w.put("abandonProcessGroup", abandonProcessGroup);
    w.putIfPresent("sessionType", sessionType);
    w.put("migrateLast", migrateLast);
    w.put("readoptOnRecreate", readoptOnRecreate);
    w.put("runAs", enumToJSON(runAs));
    return std::move(w).finish(extras);
}

JSONValue Origin::toJSON() const {
    ObjectWriter w(kOriginNames);
    w.putIfPresent("importedFrom", importedFrom);
    w.putIfPresent("label", label);
    w.putIfPresent("plistSha256", plistSha256);
    return std::move(w).finish(extras);
}

JSONValue EnvValue::toJSON() const {
    if (const std::string* literal = ifLiteral()) {
        return JSONValue(*literal);
    }
    // Reached when there is no literal. The pointer is used untested on the rule that a value is
    // either a literal or a keychain reference, so a third form would need a branch before this
    // line.
    const KeychainReference& reference = *ifKeychain();
    ObjectWriter w(kKeychainNames);
    w.put("keychain", JSONValue(reference.account));
    return std::move(w).finish(reference.extras);
}

JSONValue JobEnvironment::toJSON() const {
    // Variable names are data, so they are written as they are, with no filter against known
    // names.
    JSONValue::Object out;
    for (const auto& [name, value] : values) {
        out.emplace_hint(out.end(), name, value.toJSON());
    }
    return JSONValue(std::move(out));
}

JSONValue JobDefinition::toJSON() const {
    // Defaults are written out, so a file that held just label and argv grows at its first
    // rewrite: enabled, notes, env and the nested records appear in it.
    ObjectWriter w(kJobNames);
    w.put("schemaVersion", intValue(schemaVersion));
    w.put("label", JSONValue(label));
    w.put("enabled", enabled);
    w.put("notes", JSONValue(notes));
    w.put("argv", stringArray(argv));
    w.putIfPresent("workingDirectory", workingDirectory);
    w.put("env", env.toJSON());
    w.putIfPresent("stdout", stdoutPath);
    w.putIfPresent("stderr", stderrPath);
    w.put("triggers", triggers.toJSON());
    w.put("limits", limits.toJSON());
    w.put("policy", policy.toJSON());
    // An origin with nothing set is written as {} and so stays distinct from no origin at all.
    if (origin) {
        w.put("origin", origin->toJSON());
    }
    return std::move(w).finish(extras);
}

JSONValue ValidationIssue::toJSON() const {
    // Needs no ObjectWriter, as an issue has neither optional members nor extras.
    return JSONValue::object({
        {"severity", enumToJSON(severity)},
        {"code", enumToJSON(code)},
        {"path", JSONValue(path)},
        {"message", JSONValue(message)},
    });
}

JSONValue ValidationIssue::listToJSON(const std::vector<ValidationIssue>& issues) {
    // Keeps the order of the issues; no issues give [] and not null.
    JSONValue::Array out;
    out.reserve(issues.size());
    for (const ValidationIssue& issue : issues) {
        out.push_back(issue.toJSON());
    }
    return JSONValue(std::move(out));
}

// ---------------------------------------------------------------------------
// Public readers

CalendarEntry CalendarEntry::fromJSON(const JSONValue& value) {
    // The public readers differ in the reader they run and the subject they name. Paths start at
    // the value passed in: a bad hour is placed at hour here, but at triggers.calendar[0].hour
    // when a whole job is read.
    return readWhole(value, readCalendarEntry, "a calendar entry");
}
KeepAlive KeepAlive::fromJSON(const JSONValue& value) {
    return readWhole(value, readKeepAlive, "a keep-alive rule");
}
Triggers Triggers::fromJSON(const JSONValue& value) {
    return readWhole(value, readTriggers, "the triggers");
}
Limits Limits::fromJSON(const JSONValue& value) {
    return readWhole(value, readLimits, "the limits");
}
Policy Policy::fromJSON(const JSONValue& value) {
    return readWhole(value, readPolicy, "the policy");
}
Origin Origin::fromJSON(const JSONValue& value) {
    return readWhole(value, readOrigin, "the origin");
}
EnvValue EnvValue::fromJSON(const JSONValue& value) {
    return readWhole(value, readEnvValue, "an environment value");
}
JobEnvironment JobEnvironment::fromJSON(const JSONValue& value) {
    return readWhole(value, readEnvironment, "the environment");
}
JobDefinition JobDefinition::fromJSON(const JSONValue& value) {
    // Takes a value that is already parsed, so neither the size cap of decode() nor the checks of
    // decodeValidated() apply on this way in.
    return readWhole(value, readJob, "the job");
}
ValidationIssue ValidationIssue::fromJSON(const JSONValue& value) {
    return readWhole(value, readIssue, "a validation issue");
}
std::vector<ValidationIssue> ValidationIssue::listFromJSON(const JSONValue& value) {
    // The type is given because deduction does not look through the conversion of a lambda to a
    // function pointer. That conversion needs a lambda without captures, so the one below must
    // stay that way. A bad code in the third issue is placed at [2].code.
    return readWhole<std::vector<ValidationIssue>>(
        value,
        [](const JSONValue& v, const Path& p) {
            return readArray<ValidationIssue>(v, p, readIssue, "an array of validation issues");
        },
        "the validation issues");
}

// ---------------------------------------------------------------------------
// The job file

namespace {
// Shared by the parse error and the read error, so both messages begin the same way.
constexpr const char* kJobFile = "the job file";
}  // namespace

std::string JobDefinition::encoded() const {
    try {
        return json::write(toJSON(), json::kFileStyle);
    } catch (const json::JSONWriteError& e) {
        // Thrown again as the same type, so a handler for JSONWriteError still catches it, now
        // with the job's label in the text.
        throw json::JSONWriteError("the job " + label + " was not encoded: " + e.what());
    }
}

JobDefinition JobDefinition::decode(std::string_view data) {
    // The cap comes first: an oversized file costs no parsing.
    if (data.size() > maxFileBytes) {
        // A file of exactly maxFileBytes is still read; a single byte more is refused.
        throw JobDefinitionError::tooLarge(data.size());
    }
    const json::ParseResult parsed = json::parse(data);
    if (!parsed.ok()) {
        // Broken JSON has no members to point at, so the path is empty and the message runs
        // "cannot read the job file: not valid JSON: ..." with the parser's own text at the end.
        throw JobDecodingError(Kind::dataCorrupted, "", "not valid JSON: " + parsed.error().message,
                               kJobFile);
    }
    return readWhole(parsed.value(), readJob, kJobFile);
}

JobDefinition JobDefinition::decodeValidated(std::string_view data) {
    // Throws on its own for a file that is too large, broken or wrongly typed, so the checks below
    // work on a fully built job.
    JobDefinition job = decode(data);
    std::vector<ValidationIssue> issues;
    // The five checks add to one list and nothing is thrown between them, so a job with a bad
    // label and a bad trigger can have both reported at once.
    job.checkSchemaAndLabel(issues);
    job.checkCommandAndPaths(issues);
    job.checkTriggers(issues);
    job.checkLimitsAndPolicy(issues);
    job.checkEnvironment(issues);
    // What ValidationIssue::errors() picks out decides the outcome. The rest of the list ends with
    // this function, so a job can be returned although issues were found, and the caller is not
    // told of them.
    std::vector<ValidationIssue> errors = ValidationIssue::errors(issues);
    if (!errors.empty()) {
        throw JobDefinitionError::invalid(std::move(errors));
    }
    return job;
}

}  // namespace marnow
