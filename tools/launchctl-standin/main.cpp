// launchctl stand-in: a development and test substitute for macOS's
// /bin/launchctl, which Linux does not have. It answers the seven invocations
// the runner makes, from a state file, in the text forms launchctl prints:
//
//   list                               PID<TAB>Status<TAB>Label, then one line per loaded job
//   print system/<label>               0 when loaded in the system domain, else 113
//   print gui/<uid>/<label>            the same for the user's domain
//   print-disabled gui/<uid>           "disabled services = {" block
//   bootout gui/<uid>/<label>          unloads; 3 "Boot-out failed: 3: No such process" when not loaded
//   bootstrap gui/<uid> <plist>        loads the plist's Label; 5 "Bootstrap failed: 5: Input/output
//                                      error" when the plist cannot be read or the label is disabled
//                                      or loaded
//   disable|enable gui/<uid>/<label>   sets the label's override
//
// The state file is named by MARNOW_LAUNCHCTL_STANDIN_STATE (no product code
// reads that variable). Without it, nothing is loaded or disabled and the
// changing invocations fail. The file is JSON:
//
//   {"loaded": {"<label>": {"pid": 123 | null, "status": 0, "plist": "<path>"}},
//    "system": ["<label>", ...],
//    "disabled": {"<label>": true | false},
//    "faults": {"hang": ["<verb>", ...],            sleep until killed
//               "hangIgnoringTerm": ["<verb>", ...], ignore SIGTERM too
//               "exit": {"<verb>": {"status": 3, "stderr": "<text>",
//                                   "stdout": "<text>"}},     answer this instead
//               "listNoHeader": true,                 list without its header line
//               "nonUTF8": ["<verb>", ...],           add bytes that are not UTF-8
//               "bootoutLag": 2}}                     a booted-out label stays listed
//                                                     for 2 more list calls
//
// Every invocation is appended to "<state file>.calls", one JSON line
// {"argv": [...]}, before it is answered. State changes are made under an
// exclusive lock of "<state file>.lock" and written atomically.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/json/JSON.hpp"
#include "core/plist/PropertyList.hpp"

namespace {

using marnow::JSONValue;

constexpr const char* kStateVariable = "MARNOW_LAUNCHCTL_STANDIN_STATE";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class StateFile {
  public:
    explicit StateFile(std::optional<std::string> path) : path_(std::move(path)) {
        if (!path_) {
            root_ = JSONValue::object();
            return;
        }
        lock_ = ::open((*path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_ >= 0) {
            ::flock(lock_, LOCK_EX);
        }
        auto parsed = marnow::json::parse(readFile(*path_));
        root_ = parsed.ok() && parsed.value().isObject() ? std::move(parsed).value() : JSONValue::object();
    }
    ~StateFile() { unlock(); }
    StateFile(const StateFile&) = delete;
    StateFile& operator=(const StateFile&) = delete;

    bool present() const { return path_.has_value(); }

    void unlock() {
        if (lock_ >= 0) {
            ::close(lock_);
            lock_ = -1;
        }
    }

    JSONValue::Object& object(const std::string& key) {
        JSONValue& member = root_.asObject()[key];
        if (!member.isObject()) {
            member = JSONValue::object();
        }
        return member.asObject();
    }
    const JSONValue* find(std::string_view key) const { return root_.find(key); }

    bool faultListed(std::string_view fault, std::string_view verb) const {
        const JSONValue* faults = find("faults");
        const JSONValue* list = faults != nullptr ? faults->find(fault) : nullptr;
        if (list == nullptr || !list->isArray()) {
            return false;
        }
        for (const JSONValue& item : list->asArray()) {
            if (item.isString() && item.asString() == verb) {
                return true;
            }
        }
        return false;
    }
    const JSONValue* fault(std::string_view name) const {
        const JSONValue* faults = find("faults");
        return faults != nullptr ? faults->find(name) : nullptr;
    }

    void appendCall(const std::vector<std::string>& argv) const {
        if (!path_) {
            return;
        }
        JSONValue::Array items;
        for (const std::string& argument : argv) {
            items.emplace_back(argument);
        }
        std::ofstream out(*path_ + ".calls", std::ios::app | std::ios::binary);
        out << marnow::json::canonical(JSONValue::object({{"argv", JSONValue(std::move(items))}})) << "\n";
    }

    bool save() const {
        if (!path_) {
            return false;
        }
        const std::string temporary = *path_ + ".tmp";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << marnow::json::write(root_, marnow::json::kFileStyle);
            if (!out.good()) {
                return false;
            }
        }
        return std::rename(temporary.c_str(), path_->c_str()) == 0;
    }

  private:
    std::optional<std::string> path_;
    JSONValue root_;
    int lock_ = -1;
};

int fail(int status, const std::string& message) {
    std::cerr << message << "\n";
    return status;
}

int usage(const std::string& verb) {
    return fail(64, "launchctl stand-in: unsupported invocation of '" + verb + "'");
}

// The label of "<prefix><label>" when the domain matches, else nothing.
std::optional<std::string> labelIn(const std::string& target, const std::string& prefix) {
    if (target.size() <= prefix.size() || target.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    return target.substr(prefix.size());
}

std::string userDomain() {
    return "gui/" + std::to_string(::getuid());
}

void hangUntilKilled(bool ignoreTerm) {
    if (ignoreTerm) {
        ::signal(SIGTERM, SIG_IGN);
    }
    for (;;) {
        ::pause();
    }
}

bool isLoaded(StateFile& state, const std::string& label) {
    return state.object("loaded").count(label) != 0 || state.object("lagging").count(label) != 0;
}

int list(StateFile& state) {
    std::string out;
    const JSONValue* noHeader = state.fault("listNoHeader");
    if (noHeader == nullptr || !noHeader->isBool() || !noHeader->asBool()) {
        out += "PID\tStatus\tLabel\n";
    }
    for (const auto& [label, job] : state.object("loaded")) {
        const JSONValue* pid = job.find("pid");
        const JSONValue* status = job.find("status");
        out += (pid != nullptr && pid->isInt() ? std::to_string(pid->asInt()) : std::string("-")) + "\t" +
               (status != nullptr && status->isInt() ? std::to_string(status->asInt()) : std::string("0")) +
               "\t" + label + "\n";
    }
    // Labels booted out a moment ago are still listed for a few calls.
    JSONValue::Object& lagging = state.object("lagging");
    for (auto it = lagging.begin(); it != lagging.end();) {
        out += "-\t0\t" + it->first + "\n";
        const std::int64_t left = it->second.isInt() ? it->second.asInt() - 1 : 0;
        if (left <= 0) {
            it = lagging.erase(it);
        } else {
            it->second = JSONValue(static_cast<long long>(left));
            ++it;
        }
    }
    if (state.faultListed("nonUTF8", "list")) {
        out += "-\t0\tcom.example.\xFF\xFE\n";
    }
    state.save();
    std::cout << out;
    return 0;
}

int print(StateFile& state, const std::string& target) {
    if (const std::optional<std::string> label = labelIn(target, "system/")) {
        const JSONValue* system = state.find("system");
        if (system != nullptr && system->isArray()) {
            for (const JSONValue& item : system->asArray()) {
                if (item.isString() && item.asString() == *label) {
                    std::cout << target << " = {\n\tstate = running\n}\n";
                    return 0;
                }
            }
        }
        return fail(113, "Could not find service \"" + *label + "\" in domain for system");
    }
    if (const std::optional<std::string> label = labelIn(target, userDomain() + "/")) {
        if (isLoaded(state, *label)) {
            std::cout << target << " = {\n\tstate = waiting\n}\n";
            return 0;
        }
        return fail(113, "Could not find service \"" + *label +
                             "\" in domain for user gui: " + std::to_string(::getuid()));
    }
    return fail(113, "Bad request.\nCould not find domain for " + target);
}

int printDisabled(StateFile& state, const std::string& target) {
    if (target != userDomain()) {
        return fail(113, "Bad request.\nCould not find domain for " + target);
    }
    std::string out = "disabled services = {\n";
    for (const auto& [label, disabled] : state.object("disabled")) {
        out += "\t\"" + label + "\" => " + (disabled.isBool() && disabled.asBool() ? "disabled" : "enabled") +
               "\n";
    }
    if (state.faultListed("nonUTF8", "print-disabled")) {
        out += "\t\"com.example.\xFF\" => disabled\n";
    }
    out += "}\n\nlogin item associations = {\n}\n";
    std::cout << out;
    return 0;
}

int bootout(StateFile& state, const std::string& target) {
    const std::optional<std::string> label = labelIn(target, userDomain() + "/");
    if (!label) {
        return fail(113, "Bad request.\nCould not find domain for " + target);
    }
    JSONValue::Object& loaded = state.object("loaded");
    if (loaded.erase(*label) == 0) {
        return fail(3, "Boot-out failed: 3: No such process");
    }
    const JSONValue* lag = state.fault("bootoutLag");
    if (lag != nullptr && lag->isInt() && lag->asInt() > 0) {
        state.object("lagging")[*label] = JSONValue(static_cast<long long>(lag->asInt()));
    }
    return state.save() ? 0 : fail(1, "launchctl stand-in: cannot write the state file");
}

int bootstrap(StateFile& state, const std::string& domain, const std::string& plistPath) {
    if (domain != userDomain()) {
        return fail(113, "Bad request.\nCould not find domain for " + domain);
    }
    const std::string ioError = "Bootstrap failed: 5: Input/output error";
    const std::optional<marnow::PlistValue> plist = marnow::PropertyList::read(readFile(plistPath));
    const marnow::PlistValue* label = plist ? plist->find("Label") : nullptr;
    if (label == nullptr || label->ifString() == nullptr || label->ifString()->empty()) {
        return fail(5, ioError);
    }
    const std::string& name = *label->ifString();
    const JSONValue::Object& disabled = state.object("disabled");
    const auto override = disabled.find(name);
    if ((override != disabled.end() && override->second.isBool() && override->second.asBool()) ||
        isLoaded(state, name)) {
        return fail(5, ioError);
    }
    state.object("loaded")[name] = JSONValue::object(
        {{"pid", JSONValue::null()}, {"status", JSONValue(0)}, {"plist", JSONValue(plistPath)}});
    return state.save() ? 0 : fail(1, "launchctl stand-in: cannot write the state file");
}

int setDisabled(StateFile& state, const std::string& target, bool disabled) {
    const std::optional<std::string> label = labelIn(target, userDomain() + "/");
    if (!label) {
        return fail(113, "Bad request.\nCould not find domain for " + target);
    }
    state.object("disabled")[*label] = JSONValue(disabled);
    return state.save() ? 0 : fail(1, "launchctl stand-in: cannot write the state file");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    const std::string verb = arguments.empty() ? std::string() : arguments[0];
    const char* statePath = std::getenv(kStateVariable);
    StateFile state(statePath != nullptr && *statePath != '\0' ? std::optional<std::string>(statePath)
                                                               : std::nullopt);
    state.appendCall(arguments);

    if (state.faultListed("hang", verb) || state.faultListed("hangIgnoringTerm", verb)) {
        const bool ignoreTerm = state.faultListed("hangIgnoringTerm", verb);
        state.unlock();
        hangUntilKilled(ignoreTerm);
    }
    if (const JSONValue* exits = state.fault("exit")) {
        if (const JSONValue* forVerb = exits->find(verb)) {
            const JSONValue* status = forVerb->find("status");
            const JSONValue* output = forVerb->find("stdout");
            if (output != nullptr && output->isString()) {
                std::cout << output->asString();
            }
            const JSONValue* text = forVerb->find("stderr");
            if (text != nullptr && text->isString()) {
                std::cerr << text->asString();
            }
            return status != nullptr && status->isInt() ? static_cast<int>(status->asInt()) : 1;
        }
    }

    const bool changes = verb == "bootout" || verb == "bootstrap" || verb == "disable" || verb == "enable";
    if (changes && !state.present()) {
        return fail(1, std::string("launchctl stand-in: ") + kStateVariable + " names no state file");
    }
    if (verb == "list" && arguments.size() == 1) {
        return list(state);
    }
    if (verb == "print" && arguments.size() == 2) {
        return print(state, arguments[1]);
    }
    if (verb == "print-disabled" && arguments.size() == 2) {
        return printDisabled(state, arguments[1]);
    }
    if (verb == "bootout" && arguments.size() == 2) {
        return bootout(state, arguments[1]);
    }
    if (verb == "bootstrap" && arguments.size() == 3) {
        return bootstrap(state, arguments[1], arguments[2]);
    }
    if ((verb == "disable" || verb == "enable") && arguments.size() == 2) {
        return setDisabled(state, arguments[1], verb == "disable");
    }
    return usage(verb);
}
