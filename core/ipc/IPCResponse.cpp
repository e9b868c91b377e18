/*
 * Builds, writes and reads responses. The two factories fill exactly one of result and error, and
 * encoded() derives ok from the error alone, so the wire flag follows the fields. decode() goes
 * the other way: it lets ok choose the branch and then demands that branch's members.
 */
#include "core/ipc/IPCResponse.hpp"

#include "core/json/JSON.hpp"

namespace marnow {

IPCResponse IPCResponse::success(std::string id, JSONValue result) {
    return IPCResponse{std::move(id), std::move(result), std::nullopt};
}

IPCResponse IPCResponse::failure(std::optional<std::string> id, IPCError error) {
    return IPCResponse{std::move(id), std::nullopt, std::move(error)};
}

std::string IPCResponse::encoded() const {
    try {
        JSONValue::Object object;
        object["v"] = JSONValue(1);
        object["ok"] = JSONValue(ok());
        object["id"] = id ? JSONValue(*id) : JSONValue::null();
        // Tests the optional and not the value in it, so a result of JSON null is still written.
        if (result) {
            object["result"] = *result;
        }
        if (error) {
            object["error"] = error->json();
        }
        return json::canonical(JSONValue(std::move(object)));
    } catch (const std::exception&) {
        // This text has no error member, so decode() gives nothing for it.
        return std::string(kUnencodableResponse);
    }
}

std::optional<IPCResponse> IPCResponse::decode(std::string_view line) {
    auto parsed = json::parse(line);
    if (!parsed.ok() || !parsed.value().isObject()) {
        return std::nullopt;
    }
    const JSONValue& object = parsed.value();
    const JSONValue* v = object.find("v");
    if (v == nullptr || v->ifInt() == nullptr || *v->ifInt() != 1) {
        return std::nullopt;
    }
    const JSONValue* ok = object.find("ok");
    if (ok == nullptr || ok->ifBool() == nullptr) {
        return std::nullopt;
    }
    IPCResponse response;
    if (const JSONValue* id = object.find("id"); id != nullptr && id->isString()) {
        response.id = id->asString();
    }
    if (*ok->ifBool()) {
        const JSONValue* result = object.find("result");
        if (result == nullptr) {
            return std::nullopt;
        }
        response.result = *result;
        return response;
    }
    const JSONValue* error = object.find("error");
    if (error == nullptr || !error->isObject()) {
        return std::nullopt;
    }
    const JSONValue* code = error->find("code");
    const JSONValue* message = error->find("message");
    if (code == nullptr || !code->isString() || message == nullptr || !message->isString()) {
        return std::nullopt;
    }
    // A peer may send a word that this build does not list; falling back keeps its message
    // readable instead of dropping the response.
    response.error = IPCError(fromRawValue<IPCErrorCode>(code->asString()).value_or(IPCErrorCode::internal),
                              message->asString());
    return response;
}

}  // namespace marnow
