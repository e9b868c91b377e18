// launchd property lists come from folders other programs write. Any bytes
// either read as nothing or as a value tree within the reader's depth and
// size limits, whose strings are well-formed UTF-8, and which takes no more
// memory than the reader's budget for bytes of that size (each value, member
// and text at the reader's own costs: what the reading was charged covers
// it); the importer given the same bytes either throws its own error or
// gives a result whose job, when there is one, encodes to a job file that
// decodes back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/absorption/PlistImporter.hpp"
#include "core/plist/PropertyList.hpp"
#include "core/text/UTF8.hpp"

namespace {

struct Held {
    std::size_t nodes = 0;
    // What the tree takes at the reader's costs.
    std::size_t bytes = 0;
};

using marnow::PropertyList;

void walk(const marnow::PlistValue& value, int depth, Held& held) {
    if (depth > PropertyList::maxDepth) {
        std::abort();
    }
    ++held.nodes;
    held.bytes += PropertyList::valueBytes;
    if (const std::string* text = value.ifString()) {
        if (!marnow::isWellFormedUTF8(*text)) {
            std::abort();
        }
        held.bytes += PropertyList::textBytes(text->size());
    }
    if (const auto* data = value.ifData()) {
        held.bytes += PropertyList::textBytes(data->bytes.size());
    }
    if (const auto* array = value.ifArray()) {
        for (const auto& element : *array) {
            walk(element, depth + 1, held);
        }
    }
    if (const auto* dictionary = value.ifDictionary()) {
        for (const auto& [key, element] : *dictionary) {
            if (!marnow::isWellFormedUTF8(key)) {
                std::abort();
            }
            held.bytes += PropertyList::memberBytes + PropertyList::textBytes(key.size());
            walk(element, depth + 1, held);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const PropertyList::Reading reading = PropertyList::decode(bytes);
    if (reading.value) {
        Held held;
        walk(*reading.value, 1, held);
        if (held.nodes > PropertyList::maxNodes || held.bytes > reading.charged ||
            reading.charged > PropertyList::decodedBudget(bytes.size())) {
            std::abort();
        }
    } else if (reading.refusal.empty()) {
        std::abort();
    }
    try {
        const auto importer =
            marnow::PlistImporter::standard("/Users/o", [](const std::string&) { return true; });
        const auto result = importer.importPlist(bytes, std::nullopt, {}, std::nullopt);
        if (const auto* job = result.job()) {
            if (marnow::JobDefinition::decode(job->encoded()) != *job) {
                std::abort();
            }
        }
    } catch (const marnow::PlistImportError&) {
    }
    return 0;
}
