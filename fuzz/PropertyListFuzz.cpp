// launchd property lists come from folders other programs write. Any bytes
// either read as nothing or as a value tree within the reader's depth and
// size limits, whose strings are well-formed UTF-8; the importer given the
// same bytes either throws its own error or gives a result whose job, when
// there is one, encodes to a job file that decodes back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/absorption/PlistImporter.hpp"
#include "core/plist/PropertyList.hpp"
#include "core/text/UTF8.hpp"

namespace {

std::size_t walk(const marnow::PlistValue& value, int depth) {
    if (depth > marnow::PropertyList::maxDepth) {
        std::abort();
    }
    std::size_t nodes = 1;
    if (const std::string* text = value.ifString(); text != nullptr && !marnow::isWellFormedUTF8(*text)) {
        std::abort();
    }
    if (const auto* array = value.ifArray()) {
        for (const auto& element : *array) {
            nodes += walk(element, depth + 1);
        }
    }
    if (const auto* dictionary = value.ifDictionary()) {
        for (const auto& [key, element] : *dictionary) {
            if (!marnow::isWellFormedUTF8(key)) {
                std::abort();
            }
            nodes += walk(element, depth + 1);
        }
    }
    return nodes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (const auto value = marnow::PropertyList::read(bytes)) {
        if (walk(*value, 1) > marnow::PropertyList::maxNodes) {
            std::abort();
        }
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
