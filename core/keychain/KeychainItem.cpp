#include "core/keychain/KeychainItem.hpp"

#include <algorithm>

#include "core/crypto/Hex.hpp"
#include "core/json/JSON.hpp"
#include "core/json/JSONValue.hpp"

namespace marnow {
namespace {

JSONValue accessToJSON(const KeychainAccess& access) {
    JSONValue::Array entries;
    for (const auto& entry : access.entries) {
        JSONValue::Array authorizations(entry.authorizations.begin(), entry.authorizations.end());
        JSONValue applications;
        if (entry.applications) {
            applications = JSONValue::Array(entry.applications->begin(), entry.applications->end());
        }
        entries.push_back(JSONValue::object({{"authorizations", JSONValue(std::move(authorizations))},
                                             {"applications", std::move(applications)}}));
    }
    return JSONValue::object(
        {{"description", access.description}, {"entries", JSONValue(std::move(entries))}});
}

// A string member, or nullptr with `error` set.
const std::string* stringMember(const JSONValue& object, std::string_view key, std::string& error) {
    const JSONValue* value = object.find(key);
    if (value == nullptr || !value->isString()) {
        error = "\"" + std::string(key) + "\" is not a string";
        return nullptr;
    }
    return value->ifString();
}

std::optional<std::vector<std::string>> stringList(const JSONValue& value) {
    const auto* array = value.ifArray();
    if (array == nullptr) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (const auto& element : *array) {
        if (!element.isString()) {
            return std::nullopt;
        }
        out.push_back(element.asString());
    }
    return out;
}

std::optional<KeychainAccess> accessFromJSON(const JSONValue& value, std::string& error) {
    if (!value.isObject()) {
        error = "\"access\" is not an object";
        return std::nullopt;
    }
    KeychainAccess access;
    const std::string* description = stringMember(value, "description", error);
    if (description == nullptr) {
        return std::nullopt;
    }
    access.description = *description;
    const JSONValue* entries = value.find("entries");
    if (entries == nullptr || !entries->isArray()) {
        error = "\"entries\" is not an array";
        return std::nullopt;
    }
    for (const auto& entryValue : entries->asArray()) {
        KeychainACLEntry entry;
        const JSONValue* authorizations = entryValue.find("authorizations");
        auto names = authorizations != nullptr ? stringList(*authorizations) : std::nullopt;
        if (!names) {
            error = "an access entry has no list of authorizations";
            return std::nullopt;
        }
        entry.authorizations = std::move(*names);
        const JSONValue* applications = entryValue.find("applications");
        if (applications == nullptr) {
            error = "an access entry has no \"applications\"";
            return std::nullopt;
        }
        if (!applications->isNull()) {
            entry.applications = stringList(*applications);
            if (!entry.applications) {
                error = "an access entry's \"applications\" is neither null nor a list of texts";
                return std::nullopt;
            }
        }
        access.entries.push_back(std::move(entry));
    }
    return access;
}

}  // namespace

bool KeychainACLEntry::grantsRead() const {
    return std::any_of(authorizations.begin(), authorizations.end(), [](const std::string& name) {
        return name == KeychainAuthorization::decrypt || name == KeychainAuthorization::any;
    });
}

KeychainAccess KeychainAccess::trusting(std::string description, std::vector<std::string> applications) {
    KeychainAccess access;
    access.description = std::move(description);
    access.entries.push_back(KeychainACLEntry{
        {std::string(KeychainAuthorization::decrypt), std::string(KeychainAuthorization::encrypt),
         std::string(KeychainAuthorization::remove)},
        std::move(applications)});
    return access;
}

bool KeychainAccess::allowsRead(const std::optional<std::string>& identity) const {
    for (const auto& entry : entries) {
        if (!entry.grantsRead()) {
            continue;
        }
        if (!entry.applications) {
            return true;
        }
        if (identity && std::find(entry.applications->begin(), entry.applications->end(), *identity) !=
                            entry.applications->end()) {
            return true;
        }
    }
    return false;
}

bool KeychainAccess::trustsOnly(const std::set<std::string>& expected) const {
    if (entries.empty() || expected.empty()) {
        return false;
    }
    bool sawRead = false;
    for (const auto& entry : entries) {
        if (!entry.grantsRead()) {
            continue;
        }
        sawRead = true;
        if (!entry.applications || entry.applications->empty()) {
            return false;
        }
        for (const auto& application : *entry.applications) {
            if (!expected.contains(application)) {
                return false;
            }
        }
    }
    return sawRead;
}

const GenericPasswordItem* KeychainContent::find(std::string_view service,
                                                 std::string_view account) const noexcept {
    for (const auto& item : items) {
        if (item.service == service && item.account == account) {
            return &item;
        }
    }
    return nullptr;
}

bool KeychainContent::remove(std::string_view service, std::string_view account) {
    const auto it = std::find_if(items.begin(), items.end(), [&](const GenericPasswordItem& item) {
        return item.service == service && item.account == account;
    });
    if (it == items.end()) {
        return false;
    }
    items.erase(it);
    return true;
}

std::string KeychainContent::encode() const {
    JSONValue::Array itemValues;
    for (const auto& item : items) {
        itemValues.push_back(JSONValue::object({{"service", item.service},
                                                {"account", item.account},
                                                {"label", item.label},
                                                {"data", hex::encode(item.data)},
                                                {"access", accessToJSON(item.access)}}));
    }
    const JSONValue root = JSONValue::object(
        {{"format", std::string(format)}, {"locked", locked}, {"items", JSONValue(std::move(itemValues))}});
    return json::write(root, json::WriteOptions{false, false, true});
}

std::variant<KeychainContent, std::string> KeychainContent::decode(std::string_view bytes) {
    const auto parsed = json::parse(bytes, json::ParseOptions{false, 32});
    if (!parsed) {
        return "not JSON: " + parsed.error().message;
    }
    const JSONValue& root = parsed.value();
    const JSONValue* formatValue = root.find("format");
    if (formatValue == nullptr || !formatValue->isString() || formatValue->asString() != format) {
        return "not a keychain of format " + std::string(format);
    }
    KeychainContent content;
    const JSONValue* lockedValue = root.find("locked");
    if (lockedValue == nullptr || !lockedValue->isBool()) {
        return std::string("\"locked\" is not true or false");
    }
    content.locked = lockedValue->asBool();
    const JSONValue* itemsValue = root.find("items");
    if (itemsValue == nullptr || !itemsValue->isArray()) {
        return std::string("\"items\" is not an array");
    }
    std::size_t index = 0;
    for (const auto& itemValue : itemsValue->asArray()) {
        ++index;
        const std::string where = "item " + std::to_string(index) + ": ";
        if (!itemValue.isObject()) {
            return where + "not an object";
        }
        std::string error;
        GenericPasswordItem item;
        const std::string* service = stringMember(itemValue, "service", error);
        const std::string* account = service != nullptr ? stringMember(itemValue, "account", error) : nullptr;
        const std::string* label = account != nullptr ? stringMember(itemValue, "label", error) : nullptr;
        const std::string* data = label != nullptr ? stringMember(itemValue, "data", error) : nullptr;
        if (data == nullptr) {
            return where + error;
        }
        auto dataBytes = hex::decodeLower(*data);
        if (!dataBytes) {
            return where + "\"data\" is not lower-case hexadecimal";
        }
        const JSONValue* accessValue = itemValue.find("access");
        auto access = accessValue != nullptr ? accessFromJSON(*accessValue, error) : std::nullopt;
        if (!access) {
            return where + (accessValue == nullptr ? std::string("no \"access\"") : error);
        }
        if (content.find(*service, *account) != nullptr) {
            return where + "a second item for the same service and account";
        }
        item.service = *service;
        item.account = *account;
        item.label = *label;
        item.data = std::move(*dataBytes);
        item.access = std::move(*access);
        content.items.push_back(std::move(item));
    }
    return content;
}

}  // namespace marnow
