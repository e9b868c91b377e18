#include "MarnowUI/model/DetectedPlistNotices.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <optional>

#include "MarnowPlatform/fs/AtomicWrite.hpp"
#include "MarnowPlatform/fs/ReadFile.hpp"
#include "core/json/JSON.hpp"

namespace marnow::ui {
namespace {

// The whole file, or nothing when it cannot be read as a regular file.
std::optional<std::string> readWhole(const std::string& path) {
    // A FIFO put at the path never holds the caller: it is refused as not a
    // regular file.
    FileRead file = readRegularFile(path, std::numeric_limits<std::size_t>::max());
    if (!file) {
        return std::nullopt;
    }
    return std::move(file.bytes);
}

}  // namespace

std::string DetectedPlistItem::id() const {
    return plist + "#" + std::to_string(at);
}

JSONValue DetectedPlistItem::toJSON() const {
    return JSONValue::object({{"label", label}, {"plist", plist}, {"at", JSONValue(at)}, {"system", system}});
}

std::string DetectedPlistNotices::dismissedPath(std::string_view supportDir) {
    return std::string(supportDir) + "/" + std::string(fileName);
}

const JSONValue::Array* DetectedPlistNotices::absorbedList(const CtlSendResult& answer) noexcept {
    const auto* response = std::get_if<IPCResponse>(&answer);
    if (response == nullptr || response->error || !response->result) {
        return nullptr;
    }
    const JSONValue::Object* object = response->result->ifObject();
    if (object == nullptr || object->empty()) {
        return nullptr;
    }
    const JSONValue* absorbed = response->result->find("absorbed");
    return absorbed != nullptr ? absorbed->ifArray() : nullptr;
}

std::vector<DetectedPlistItem> DetectedPlistNotices::select(const JSONValue::Array& absorbed,
                                                            const std::vector<std::string>& dismissed) {
    std::map<std::string, DetectedPlistItem, std::less<>> byPath;
    for (const JSONValue& element : absorbed) {
        if (!element.isObject()) {
            continue;
        }
        const JSONValue* kind = element.find("kind");
        const JSONValue* label = element.find("label");
        const JSONValue* plist = element.find("plist");
        const JSONValue* at = element.find("at");
        if (kind == nullptr || kind->ifString() == nullptr || *kind->ifString() != "detectedPlist" ||
            label == nullptr || !label->isString() || plist == nullptr || !plist->isString() ||
            at == nullptr || !at->isInt()) {
            continue;
        }
        const JSONValue* system = element.find("system");
        DetectedPlistItem item{label->asString(), plist->asString(), at->asInt(),
                               system != nullptr && system->ifBool() != nullptr && *system->ifBool()};
        if (std::find(dismissed.begin(), dismissed.end(), item.id()) != dismissed.end()) {
            byPath.erase(item.plist);
        } else {
            byPath.insert_or_assign(item.plist, std::move(item));
        }
    }
    std::vector<DetectedPlistItem> items;
    items.reserve(byPath.size());
    for (auto& [path, item] : byPath) {
        items.push_back(std::move(item));
    }
    std::sort(items.begin(), items.end(), [](const DetectedPlistItem& a, const DetectedPlistItem& b) {
        if (a.at != b.at) {
            return a.at > b.at;
        }
        return a.label > b.label;
    });
    return items;
}

std::vector<std::string> DetectedPlistNotices::readDismissed(const std::string& path) {
    const std::optional<std::string> bytes = readWhole(path);
    if (!bytes) {
        return {};
    }
    const json::ParseResult parsed = json::parse(*bytes, json::ParseOptions{false, 64});
    if (!parsed.ok() || !parsed.value().isObject()) {
        return {};
    }
    const JSONValue* version = parsed.value().find("schema");
    const JSONValue* ids = parsed.value().find("ids");
    if (version == nullptr || !version->isInt() || version->asInt() != schema || ids == nullptr ||
        !ids->isArray()) {
        return {};
    }
    std::vector<std::string> result;
    result.reserve(ids->asArray().size());
    for (const JSONValue& id : ids->asArray()) {
        if (!id.isString()) {
            return {};
        }
        result.push_back(id.asString());
    }
    return result;
}

std::string DetectedPlistNotices::encodeDismissed(const std::vector<std::string>& ids) {
    std::string out = "{\n  \"ids\" : [";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        out += i == 0 ? "\n    " : ",\n    ";
        json::appendQuoted(out, ids[i]);
    }
    out += ids.empty() ? "\n\n  ],\n" : "\n  ],\n";
    out += "  \"schema\" : " + std::to_string(schema) + "\n}\n";
    return out;
}

void DetectedPlistNotices::dismiss(const std::string& path,
                                   const std::vector<DetectedPlistItem>& items) noexcept {
    if (items.empty()) {
        return;
    }
    try {
        std::vector<std::string> ids = readDismissed(path);
        for (const DetectedPlistItem& item : items) {
            std::string id = item.id();
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
                ids.push_back(std::move(id));
            }
        }
        if (ids.size() > maxDismissed) {
            ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(maxDismissed));
        }
        atomicWrite(encodeDismissed(ids), path);
    } catch (...) {
        // The notices come back at the next refresh; nothing to report.
    }
}

}  // namespace marnow::ui
