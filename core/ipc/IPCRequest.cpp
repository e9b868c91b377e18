/*
 * Turns a request into its wire line. The verb decides what is written: encoded() puts v, id and
 * verb first, then just the members that verb uses.
 */
#include "core/ipc/IPCRequest.hpp"

#include "core/json/JSON.hpp"

namespace marnow {

bool ipcVerbNeedsLabel(IPCVerb verb) noexcept {
    switch (verb) {
        case IPCVerb::status:
        case IPCVerb::enable:
        case IPCVerb::disable:
        case IPCVerb::kickstart:
        case IPCVerb::stop:
        case IPCVerb::runNow:
        case IPCVerb::tail:
            return true;
        case IPCVerb::list:
        case IPCVerb::reload:
        case IPCVerb::health:
        case IPCVerb::absorbed:
            return false;
    }
    // Reached only by a value outside the enumeration; without a default label the compiler can
    // warn about an unsorted verb.
    return false;
}

std::string IPCRequest::encoded() const {
    JSONValue::Object object;
    object["v"] = JSONValue(1);
    object["id"] = JSONValue(id);
    object["verb"] = JSONValue(rawValue(verb));
    if (ipcVerbNeedsLabel(verb) && label) {
        object["label"] = JSONValue(*label);
    }
    if (verb == IPCVerb::enable && force) {
        object["force"] = JSONValue(true);
    }
    if (verb == IPCVerb::kickstart && kill) {
        object["kill"] = JSONValue(true);
    }
    if (verb == IPCVerb::tail) {
        object["stream"] = JSONValue(rawValue(stream));
        object["lines"] = JSONValue(static_cast<long long>(lines));
    }
    try {
        return json::canonical(JSONValue(std::move(object)));
    } catch (const std::exception&) {
        // An empty string signals the failure, since a written request holds at least v, id and
        // verb.
        return {};
    }
}

}  // namespace marnow
