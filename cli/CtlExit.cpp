#include "cli/CtlExit.hpp"

#include "cli/CtlEnvironment.hpp"
#include "core/json/JSON.hpp"
#include "core/text/SafeText.hpp"

namespace marnow {

std::string encodeJSONLine(const JSONValue& value) {
    try {
        return json::write(value, json::kCanonicalStyle);
    } catch (const json::JSONWriteError&) {
        return "{}";
    }
}

std::int32_t CtlFailure::report(bool json, const CtlEnvironment& env) const {
    if (reported) {
        return exit;
    }
    if (json) {
        std::string joined = message;
        for (const auto& detail : details) {
            joined += "\n  ";
            joined += detail;
        }
        const JSONValue line = JSONValue::object({
            {"ok", false},
            {"error", JSONValue::object({{"code", code}, {"message", joined}})},
            {"exitCode", static_cast<long long>(exit)},
        });
        env.out(encodeJSONLine(line) + "\n");
        return exit;
    }
    std::string text = "marnowctl: " + SafeText::escape(message, false);
    for (const auto& detail : details) {
        text += "\n  ";
        text += SafeText::escape(detail, false);
    }
    text += "\n";
    env.err(text);
    return exit;
}

}  // namespace marnow
