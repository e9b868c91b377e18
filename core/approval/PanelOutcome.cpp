/*
 * Turns the text of a panel's result into a checked value and decides whether that value earns a
 * token. Parsing goes key by key and stops at the first rule that fails, so a caller gets a
 * complete outcome or nothing. The token rule then works on the parsed verdict and families alone
 * and does not read the text again.
 */
#include "core/approval/PanelOutcome.hpp"

#include <algorithm>

#include "core/json/JSON.hpp"

namespace marnow {

std::optional<PanelOutcome> PanelOutcome::parse(std::string_view bytes) {
    // Checked before parsing, so an oversized text costs no parser work.
    if (bytes.size() > maxBytes) {
        return std::nullopt;
    }
    const json::ParseResult parsed = json::parse(bytes);
    if (!parsed || !parsed.value().isObject()) {
        return std::nullopt;
    }
    const JSONValue& object = parsed.value();

    PanelOutcome outcome;
    const JSONValue* verdict = object.find("verdict");
    const auto verdictCase = verdict != nullptr && verdict->isString()
                                 ? fromRawValue<ApproverVerdict>(verdict->asString())
                                 : std::nullopt;
    if (!verdictCase) {
        return std::nullopt;
    }
    outcome.verdict = *verdictCase;

    const JSONValue* tier = object.find("tier");
    if (tier == nullptr || !tier->isString() ||
        std::find(tiers.begin(), tiers.end(), tier->asString()) == tiers.end()) {
        return std::nullopt;
    }
    outcome.tier = tier->asString();

    const JSONValue* families = object.find("families");
    // An empty array passes here; such an outcome parses but cannot earn a token.
    if (families == nullptr || !families->isArray() || families->asArray().size() > maxFamilies) {
        return std::nullopt;
    }
    for (const JSONValue& family : families->asArray()) {
        if (!family.isString() || family.asString().empty() || family.asString().size() > maxFamilyBytes) {
            return std::nullopt;
        }
        outcome.families.push_back(family.asString());
    }

    const JSONValue* run = object.find("run");
    if (run == nullptr || !run->isString() || run->asString().empty() ||
        run->asString().size() > maxRunBytes) {
        return std::nullopt;
    }
    outcome.run = run->asString();

    const JSONValue* reasons = object.find("reasons");
    if (reasons == nullptr || !reasons->isArray()) {
        return std::nullopt;
    }
    for (const JSONValue& reason : reasons->asArray()) {
        if (!reason.isString()) {
            return std::nullopt;
        }
        // Reasons past the limit are dropped, yet still type-checked: a number as the 21st entry
        // rejects the whole text.
        if (outcome.reasons.size() < maxReasons) {
            outcome.reasons.push_back(reason.asString());
        }
    }
    return outcome;
}

bool PanelOutcome::earnsToken() const noexcept {
    if (verdict != ApproverVerdict::proceed) {
        return false;
    }
    // Names must match exactly, and order and repeats do not count: "glm", "claude" passes, while
    // "claude" given twice fails because "glm" is absent.
    return std::all_of(requiredFamilies.begin(), requiredFamilies.end(), [&](std::string_view required) {
        return std::find(families.begin(), families.end(), required) != families.end();
    });
}

}  // namespace marnow
