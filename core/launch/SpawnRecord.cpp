/*
 * Builds the spawn record's paths and converts the record to and from its JSON bytes. encoded()
 * writes the fields as they are, while decode() is the strict side: it parses, checks the presence
 * and type of every field it needs, then the values, and fills the record only when all of that
 * passed. A default record, with pid and pgid 0, can therefore be encoded but is refused when read
 * back.
 */
#include "core/launch/SpawnRecord.hpp"

#include <cmath>
#include <limits>

#include "core/SupportLayout.hpp"
#include "core/json/JSON.hpp"
#include "core/launch/StateLabel.hpp"

namespace marnow {

namespace {

// Reads an integer member that must fit T. A missing key, another type and a value out of range
// all give an empty result, so the caller cannot tell them apart. The range is tested before the
// cast: 3000000000 is refused as an int32 pid instead of turning into a negative number.
template <class T>
std::optional<T> integer(const JSONValue::Object& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) {
        return std::nullopt;
    }
    const std::int64_t* value = found->second.ifInt();
    if (value == nullptr || *value < std::numeric_limits<T>::min() ||
        *value > std::numeric_limits<T>::max()) {
        return std::nullopt;
    }
    return static_cast<T>(*value);
}

}  // namespace

std::string SpawnRecord::directory(std::string_view stateRoot) {
    return SupportLayout(std::string(stateRoot)).spawnFolder();
}

std::string SpawnRecord::path(std::string_view stateRoot, std::string_view label) {
    // Has to come first, because the label becomes part of a file name.
    validateStateLabel(label);
    return SupportLayout(std::string(stateRoot)).spawnRecord(label);
}

std::string SpawnRecord::encoded() const {
    const JSONValue object = JSONValue::object({
        {"label", JSONValue(label)},
        {"pgid", JSONValue(static_cast<std::int64_t>(pgid))},
        {"pid", JSONValue(static_cast<std::int64_t>(pid))},
        {"pidStartTime",
         JSONValue::object({{"microseconds", JSONValue(static_cast<std::int64_t>(pidStartTime.microseconds))},
                            {"seconds", JSONValue(pidStartTime.seconds)}})},
        {"schemaVersion", JSONValue(schemaVersion)},
        {"writtenAt", JSONValue(writtenAt.secondsSince1970())},
    });
    return json::write(object, json::WriteOptions{false, false, true});
}

std::optional<SpawnRecord> SpawnRecord::decode(std::string_view bytes) {
    const json::ParseResult parsed = json::parse(bytes, json::ParseOptions{false, 16});
    if (!parsed) {
        return std::nullopt;
    }
    const JSONValue::Object* object = parsed.value().ifObject();
    if (object == nullptr) {
        return std::nullopt;
    }
    SpawnRecord record;
    const auto schema = integer<std::int64_t>(*object, "schemaVersion");
    const auto pid = integer<std::int32_t>(*object, "pid");
    const auto pgid = integer<std::int32_t>(*object, "pgid");
    const auto label = object->find("label");
    const auto start = object->find("pidStartTime");
    const auto written = object->find("writtenAt");
    // The order matters: each iterator is compared with end() before it is dereferenced, and the
    // asObject() and asString() calls below rely on the types tested here.
    if (!schema || !pid || !pgid || label == object->end() || !label->second.isString() ||
        start == object->end() || !start->second.isObject() || written == object->end() ||
        !written->second.isNumber()) {
        return std::nullopt;
    }
    const auto seconds = integer<std::int64_t>(start->second.asObject(), "seconds");
    const auto micros = integer<std::int32_t>(start->second.asObject(), "microseconds");
    if (!seconds || !micros) {
        return std::nullopt;
    }
    // A date on a whole second may stand in the file without a fraction and parse as an integer,
    // so both number forms are taken: 1700000000 becomes 1700000000.0.
    const double writtenAt =
        written->second.isInt() ? static_cast<double>(written->second.asInt()) : written->second.asDouble();
    // Process numbers below 2 never name an ordinary job: 1 is the system's first process, and
    // kill() reads 0 and negative numbers as groups or as every process.
    if (!std::isfinite(writtenAt) || *schema != currentSchemaVersion || *pid < 2 || *pgid < 2) {
        return std::nullopt;
    }
    record.schemaVersion = *schema;
    record.label = label->second.asString();
    record.pid = *pid;
    record.pgid = *pgid;
    record.pidStartTime = ProcessStartTime{*seconds, *micros};
    record.writtenAt = Date(writtenAt);
    return record;
}

}  // namespace marnow
