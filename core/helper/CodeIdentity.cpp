#include "core/helper/CodeIdentity.hpp"

#include <utility>

#include "core/Product.hpp"
#include "core/helper/HelperPeerPolicy.hpp"
#include "core/text/ASCIICase.hpp"

namespace marnow {
namespace {

struct ProgramTable {
    std::vector<std::pair<std::string, std::vector<std::string>>> entries;

    ProgramTable() {
        const std::string bundle(Product::bundleId);
        const std::string base = asciiLowercase(Product::displayName);
        entries = {
            {bundle, {std::string(Product::displayName), base + "d"}},
            {bundle + ".ctl", {base + "ctl"}},
            {bundle + ".exec", {base + "-exec"}},
            {std::string(Product::helperLabel), {base + "-helper"}},
        };
    }
};

const ProgramTable& table() {
    static const ProgramTable built;
    return built;
}

// Takes `expected` off the front of `rest`; false when it is not there.
bool take(std::string_view& rest, std::string_view expected) {
    if (rest.substr(0, expected.size()) != expected) {
        return false;
    }
    rest.remove_prefix(expected.size());
    return true;
}

}  // namespace

std::vector<std::string> CodeIdentity::programNames(std::string_view identifier) {
    for (const auto& [id, names] : table().entries) {
        if (id == identifier) {
            return names;
        }
    }
    return {};
}

std::optional<std::string> CodeIdentity::identifierOfProgram(std::string_view fileName) {
    for (const auto& [id, names] : table().entries) {
        for (const auto& name : names) {
            if (name == fileName) {
                return id;
            }
        }
    }
    return std::nullopt;
}

std::optional<CodeRequirementSubject> CodeIdentity::parseRequirement(std::string_view text) {
    std::string_view rest = text;
    if (!take(rest, "identifier \"")) {
        return std::nullopt;
    }
    const auto identifierEnd = rest.find('"');
    if (identifierEnd == std::string_view::npos || identifierEnd == 0) {
        return std::nullopt;
    }
    CodeRequirementSubject subject{std::string(rest.substr(0, identifierEnd)), {}};
    rest.remove_prefix(identifierEnd);
    // The team is what follows the policy's fixed middle, up to the closing
    // quote that ends the text.
    const std::string probe = HelperPeerPolicy{}.requirement(subject.identifier);
    const std::string_view middle = std::string_view(probe).substr(12 + subject.identifier.size());
    // middle is `" and anchor ... leaf[subject.OU] = ""`: drop its last quote.
    if (!take(rest, middle.substr(0, middle.size() - 1)) || rest.size() < 2 || rest.back() != '"') {
        return std::nullopt;
    }
    subject.teamId = std::string(rest.substr(0, rest.size() - 1));
    if (subject.teamId.find('"') != std::string::npos) {
        return std::nullopt;
    }
    // Whatever was read must build the very same text again.
    HelperPeerPolicy policy;
    policy.teamId = subject.teamId;
    if (policy.requirement(subject.identifier) != text) {
        return std::nullopt;
    }
    return subject;
}

}  // namespace marnow
