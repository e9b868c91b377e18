/*
 * Stores a list of notices as JSON and reads it back. Each notice converts itself to and from an
 * object, and the file functions wrap those objects in a root that carries a schema number.
 * Reading is all or nothing: a wrong schema or a single bad notice yields an empty list, so
 * callers cannot tell such a file from one that holds no notices.
 */
#include "core/daemon/AbsorbedNotice.hpp"

#include "core/json/JSON.hpp"

namespace marnow {

JSONValue AbsorbedNotice::toJSON() const {
    JSONValue::Object o{
        {"at", JSONValue(static_cast<long long>(at))},
        {"kind", JSONValue(kind)},
        {"label", JSONValue(label)},
        {"plist", JSONValue(plist)},
        {"system", JSONValue(system)},
        {"wasLoaded", JSONValue(wasLoaded)},
    };
    // An unset optional leaves its key out instead of writing null; fromJSON accepts both forms as
    // unset.
    if (detail) {
        o["detail"] = JSONValue(*detail);
    }
    if (sha256) {
        o["sha256"] = JSONValue(*sha256);
    }
    return JSONValue(std::move(o));
}

std::optional<AbsorbedNotice> AbsorbedNotice::fromJSON(const JSONValue& value) {
    if (!value.isObject()) {
        return std::nullopt;
    }
    const auto* label = value.find("label");
    const auto* kind = value.find("kind");
    const auto* at = value.find("at");
    const auto* plist = value.find("plist");
    const auto* system = value.find("system");
    const auto* wasLoaded = value.find("wasLoaded");
    // Each null test stands before the type test on the same pointer, so a missing key is refused
    // without being dereferenced.
    if (label == nullptr || !label->isString() || kind == nullptr || !kind->isString() || at == nullptr ||
        !at->isInt() || plist == nullptr || !plist->isString() || system == nullptr || !system->isBool() ||
        wasLoaded == nullptr || !wasLoaded->isBool()) {
        return std::nullopt;
    }
    // The values are matched by position, so they must follow the order of the struct's members.
    // Label and kind are both strings, and swapping them would still compile.
    AbsorbedNotice notice{label->asString(), kind->asString(),    at->asInt(),  plist->asString(),
                          system->asBool(),  wasLoaded->asBool(), std::nullopt, std::nullopt};
    // Pairs each optional key with the member it fills, so both follow one rule: missing or null
    // stays unset, a string is stored, and another type rejects the notice.
    for (auto [key, field] : {std::pair{"detail", &notice.detail}, std::pair{"sha256", &notice.sha256}}) {
        const auto* member = value.find(key);
        if (member == nullptr || member->isNull()) {
            continue;
        }
        if (!member->isString()) {
            return std::nullopt;
        }
        *field = member->asString();
    }
    return notice;
}

std::string AbsorbedNoticeFile::encode(const std::vector<AbsorbedNotice>& notices) {
    JSONValue::Array list;
    list.reserve(notices.size());
    for (const auto& n : notices) {
        list.push_back(n.toJSON());
    }
    return json::write(JSONValue::object({{"notices", JSONValue(std::move(list))},
                                          {"schema", JSONValue(static_cast<long long>(schema))}}),
                       json::kFileStyle);
}

std::vector<AbsorbedNotice> AbsorbedNoticeFile::decode(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed.ok() || !parsed.value().isObject()) {
        return {};
    }
    const auto& root = parsed.value();
    const auto* schemaValue = root.find("schema");
    const auto* list = root.find("notices");
    // The type is tested before the number is read, and the schema must match exactly, so a file
    // with a higher or lower number is not read in part.
    if (schemaValue == nullptr || !schemaValue->isInt() || schemaValue->asInt() != schema ||
        list == nullptr || !list->isArray()) {
        return {};
    }
    std::vector<AbsorbedNotice> notices;
    for (const auto& item : list->asArray()) {
        auto notice = AbsorbedNotice::fromJSON(item);
        if (!notice) {
            // Notices already collected are discarded too, so a damaged file does not pass for a
            // shorter valid one.
            return {};
        }
        notices.push_back(std::move(*notice));
    }
    return notices;
}

}  // namespace marnow
