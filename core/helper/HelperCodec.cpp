#include "core/helper/HelperCodec.hpp"

#include <array>

#include "core/crypto/Base64.hpp"
#include "core/crypto/Hex.hpp"
#include "core/ipc/IPCCodec.hpp"
#include "core/json/JSON.hpp"
#include "core/text/LeadingCharacters.hpp"
#include "core/text/SafeText.hpp"

namespace marnow::HelperCodec {
namespace {

// The keys a request object may hold; a fixed table, so nothing is built at
// run time.
constexpr std::array<std::string_view, 8> kRequestKeys{"v",    "id",   "verb",   "label",
                                                       "spec", "auth", "sha256", "nonce"};

constexpr std::size_t kUnknownKeyShownCharacters = 40;
constexpr std::size_t kSha256Characters = 64;

bool isRequestKey(std::string_view key) noexcept {
    for (const std::string_view known : kRequestKeys) {
        if (key == known) {
            return true;
        }
    }
    return false;
}

bool needsLabel(HelperVerb verb) noexcept {
    return verb == HelperVerb::run || verb == HelperVerb::stop || verb == HelperVerb::revoke;
}

bool takesNonceAndAuth(HelperVerb verb) noexcept {
    return verb == HelperVerb::approve || verb == HelperVerb::revoke;
}

HelperError bad(std::string message) {
    return HelperError(HelperErrorCode::badRequest, std::move(message));
}

// The compact, sorted, slash-plain line of a value; empty when it has no JSON
// form.
std::string writeLine(const JSONValue& value) {
    try {
        return json::canonical(value);
    } catch (const json::JSONWriteError&) {
        return std::string();
    }
}

}  // namespace

HelperParseResult parse(std::string_view line) {
    if (line.size() > maxRequestBytes) {
        return HelperError(HelperErrorCode::tooLarge, "request is " + std::to_string(line.size()) +
                                                          " bytes; the limit is " +
                                                          std::to_string(maxRequestBytes));
    }
    const json::ParseResult decoded = json::parse(line);
    if (!decoded.ok() || !decoded.value().isObject()) {
        return bad("not a JSON object");
    }
    const JSONValue& object = decoded.value();
    for (const auto& member : object.asObject()) {
        if (!isRequestKey(member.first)) {
            return bad("unknown field " +
                       SafeText::escape(leadingCharacters(member.first, kUnknownKeyShownCharacters), false));
        }
    }

    const JSONValue* v = object.find("v");
    if (v == nullptr || v->ifInt() == nullptr || *v->ifInt() != protocolVersion) {
        return bad("v must be " + std::to_string(protocolVersion));
    }
    const JSONValue* id = object.find("id");
    if (id == nullptr || !id->isString() || !IPCCodec::isValidId(id->asString())) {
        return bad("id must be 1 to " + std::to_string(maxIdLength) + " of letters, digits, '.', '_', '-'");
    }
    const JSONValue* verbValue = object.find("verb");
    const std::optional<HelperVerb> verb = verbValue != nullptr && verbValue->isString()
                                               ? fromRawValue<HelperVerb>(verbValue->asString())
                                               : std::nullopt;
    if (!verb) {
        return bad("unknown verb");
    }
    HelperRequest request;
    request.id = id->asString();
    request.verb = *verb;
    const std::string verbText(rawValue(*verb));

    if (const JSONValue* label = object.find("label"); label != nullptr) {
        if (!needsLabel(*verb) && *verb != HelperVerb::begin) {
            return bad("verb " + verbText + " takes no label");
        }
        if (!label->isString()) {
            return bad("label must be a string");
        }
        if (!IPCCodec::isValidLabel(label->asString())) {
            return bad("label is not a valid job label");
        }
        request.label = label->asString();
    } else if (needsLabel(*verb)) {
        return bad("verb " + verbText + " needs a label");
    }

    if (const JSONValue* spec = object.find("spec"); spec != nullptr) {
        if (*verb != HelperVerb::begin) {
            return bad("verb " + verbText + " takes no spec");
        }
        std::optional<RootJobSpec> read = RootJobSpec::fromJSON(*spec);
        if (!read) {
            return bad("spec is malformed");
        }
        try {
            read->validate();
        } catch (const RootJobSpecError& e) {
            return bad(e.message());
        } catch (const std::exception&) {
            return bad("spec is invalid");
        }
        request.spec = std::move(*read);
    }
    if (*verb == HelperVerb::begin && request.spec.has_value() == request.label.has_value()) {
        return bad("begin needs exactly one of a spec (to approve) or a label (to revoke)");
    }

    if (const JSONValue* nonce = object.find("nonce"); nonce != nullptr) {
        if (!takesNonceAndAuth(*verb)) {
            return bad("verb " + verbText + " takes no nonce");
        }
        if (!nonce->isString()) {
            return bad("nonce must be a string");
        }
        if (nonce->asString().size() != nonceCharacters || !hex::isLowerHex(nonce->asString())) {
            return bad("nonce must be " + std::to_string(nonceCharacters) + " lowercase hex characters");
        }
        request.nonce = nonce->asString();
    } else if (takesNonceAndAuth(*verb)) {
        return bad(verbText + " needs the nonce of its begin");
    }

    if (const JSONValue* sha256 = object.find("sha256"); sha256 != nullptr) {
        if (*verb != HelperVerb::approve) {
            return bad("verb " + verbText + " takes no sha256");
        }
        if (!sha256->isString()) {
            return bad("sha256 must be a string");
        }
        if (sha256->asString().size() != kSha256Characters || !hex::isLowerHex(sha256->asString())) {
            return bad("sha256 must be 64 lowercase hex characters");
        }
        request.specSha256 = sha256->asString();
    } else if (*verb == HelperVerb::approve) {
        return bad("approve needs the sha256 of the job definition");
    }

    if (const JSONValue* auth = object.find("auth"); auth != nullptr) {
        if (!takesNonceAndAuth(*verb)) {
            return bad("verb " + verbText + " takes no authorization");
        }
        if (!auth->isString()) {
            return bad("auth must be a string");
        }
        std::optional<std::string> bytes = base64::decodeStrict(auth->asString());
        if (!bytes || bytes->size() != authorizationBytes) {
            return bad("auth must be " + std::to_string(authorizationBytes) + " bytes, base64");
        }
        request.authorization = std::move(*bytes);
    } else if (takesNonceAndAuth(*verb)) {
        return bad(verbText + " needs the administrator's authorization");
    }
    return request;
}

std::string encode(const HelperRequest& request) {
    JSONValue::Object object{{"v", JSONValue(protocolVersion)},
                             {"id", JSONValue(request.id)},
                             {"verb", JSONValue(rawValue(request.verb))}};
    if (request.label) {
        object.emplace("label", JSONValue(*request.label));
    }
    if (request.authorization) {
        object.emplace("auth", JSONValue(base64::encode(*request.authorization)));
    }
    if (request.specSha256) {
        object.emplace("sha256", JSONValue(*request.specSha256));
    }
    if (request.nonce) {
        object.emplace("nonce", JSONValue(*request.nonce));
    }
    if (request.spec) {
        object.emplace("spec", request.spec->toJSON());
    }
    return writeLine(JSONValue(std::move(object)));
}

std::string encode(const HelperResponse& response) {
    JSONValue::Object object{{"v", JSONValue(protocolVersion)},
                             {"ok", JSONValue(!response.error.has_value())}};
    if (response.id) {
        object.emplace("id", JSONValue(*response.id));
    }
    if (response.result) {
        object.emplace("result", *response.result);
    }
    if (response.error) {
        object.emplace("error", JSONValue::object({{"code", JSONValue(rawValue(response.error->code))},
                                                   {"message", JSONValue(response.error->message)}}));
    }
    return writeLine(JSONValue(std::move(object)));
}

HelperDecodeResult decode(std::string_view line) {
    const json::ParseResult decoded = json::parse(line);
    const JSONValue* ok = decoded.ok() ? decoded.value().find("ok") : nullptr;
    if (ok == nullptr || !ok->isBool()) {
        return bad("the helper's answer is not a response");
    }
    const JSONValue& object = decoded.value();
    HelperResponse response;
    if (const JSONValue* id = object.find("id"); id != nullptr && id->isString()) {
        response.id = id->asString();
    }
    if (ok->asBool()) {
        if (const JSONValue* result = object.find("result"); result != nullptr) {
            response.result = *result;
        }
        return response;
    }
    const JSONValue* error = object.find("error");
    const JSONValue* code = error != nullptr ? error->find("code") : nullptr;
    const JSONValue* message = error != nullptr ? error->find("message") : nullptr;
    if (code == nullptr || !code->isString() || message == nullptr || !message->isString()) {
        return bad("the helper's error is malformed");
    }
    response.error =
        HelperError(fromRawValue<HelperErrorCode>(code->asString()).value_or(HelperErrorCode::internal),
                    message->asString());
    return response;
}

}  // namespace marnow::HelperCodec
