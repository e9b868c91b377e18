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

std::int32_t CtlExit::codeForMigrationError(std::string_view code) noexcept {
    if (code == "invalidState") {
        return CtlExit::code(IPCErrorCode::invalidState);
    }
    if (code == "nativeLoaded") {
        return CtlExit::code(IPCErrorCode::nativeLoaded);
    }
    if (code == "launchdUnobserved") {
        return CtlExit::code(IPCErrorCode::launchdUnobserved);
    }
    if (code == "busy") {
        return CtlExit::code(IPCErrorCode::busy);
    }
    if (code == "daemonUnreachable") {
        return unreachable;
    }
    if (code == "conflict") {
        return conflict;
    }
    if (code == "unapproved") {
        return unapproved;
    }
    if (code == "shaMismatch") {
        return shaMismatch;
    }
    if (code == "verifyFailed") {
        return verifyFailed;
    }
    return migrationFailed;
}

}  // namespace marnow
