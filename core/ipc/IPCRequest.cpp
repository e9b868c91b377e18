#include "core/ipc/IPCRequest.hpp"

#include "core/json/JSON.hpp"

namespace marnow {

std::string_view ipcVerbWord(IPCVerb verb) noexcept {
    switch (verb) {
        case IPCVerb::list:
            return "list";
        case IPCVerb::status:
            return "status";
        case IPCVerb::enable:
            return "enable";
        case IPCVerb::disable:
            return "disable";
        case IPCVerb::kickstart:
            return "kickstart";
        case IPCVerb::stop:
            return "stop";
        case IPCVerb::reload:
            return "reload";
        case IPCVerb::runNow:
            return "runNow";
        case IPCVerb::tail:
            return "tail";
        case IPCVerb::health:
            return "health";
        case IPCVerb::absorbed:
            return "absorbed";
    }
    return "list";
}

std::optional<IPCVerb> ipcVerbFromWord(std::string_view word) noexcept {
    for (const IPCVerb verb : kAllIPCVerbs) {
        if (ipcVerbWord(verb) == word) {
            return verb;
        }
    }
    return std::nullopt;
}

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
    return false;
}

std::string_view ipcLogStreamWord(IPCLogStream stream) noexcept {
    return stream == IPCLogStream::stdErr ? "stderr" : "stdout";
}

std::optional<IPCLogStream> ipcLogStreamFromWord(std::string_view word) noexcept {
    if (word == "stdout") {
        return IPCLogStream::stdOut;
    }
    if (word == "stderr") {
        return IPCLogStream::stdErr;
    }
    return std::nullopt;
}

std::string IPCRequest::encoded() const {
    JSONValue::Object object;
    object["v"] = JSONValue(1);
    object["id"] = JSONValue(id);
    object["verb"] = JSONValue(ipcVerbWord(verb));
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
        object["stream"] = JSONValue(ipcLogStreamWord(stream));
        object["lines"] = JSONValue(static_cast<long long>(lines));
    }
    try {
        return json::canonical(JSONValue(std::move(object)));
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace marnow
