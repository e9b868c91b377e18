#include "tests/ui/support/RootHelperFakes.hpp"

#include <stdexcept>

#include "core/json/JSON.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "tests/ui/support/SupportFixture.hpp"

namespace marnow::ui::test {
namespace {

template <typename T>
std::future<T> readyFuture(T value) {
    std::promise<T> promise;
    promise.set_value(std::move(value));
    return promise.get_future();
}

}  // namespace

ScriptedHelper::ScriptedHelper() {
    answers_[HelperVerb::list] = unreachable();
    answers_[HelperVerb::begin] = success(JSONValue(JSONValue::Object{{"nonce", JSONValue("1a2b3c4d5e6f")}}));
    answers_[HelperVerb::approve] = success(JSONValue(JSONValue::Object{}));
    answers_[HelperVerb::revoke] = success(JSONValue(JSONValue::Object{}));
}

HelperExchangeResult ScriptedHelper::send(const HelperRequest& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    const auto found = answers_.find(request.verb);
    return found != answers_.end() ? found->second : unreachable();
}

void ScriptedHelper::answer(HelperVerb verb, HelperExchangeResult result) {
    std::lock_guard lock(mutex_);
    answers_[verb] = std::move(result);
}

void ScriptedHelper::listJobs(JSONValue jobs) {
    answer(HelperVerb::list, success(JSONValue(JSONValue::Object{{"jobs", std::move(jobs)}})));
}

std::vector<HelperRequest> ScriptedHelper::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<HelperVerb> ScriptedHelper::verbs() const {
    std::vector<HelperVerb> verbs;
    for (const auto& request : requests()) {
        verbs.push_back(request.verb);
    }
    return verbs;
}

HelperExchangeResult ScriptedHelper::success(JSONValue result) {
    return HelperExchangeResult{HelperResponse::success("app-x", std::move(result))};
}

HelperExchangeResult ScriptedHelper::refusal(std::string message, HelperErrorCode code) {
    return HelperExchangeResult{HelperResponse::failure("app-x", HelperError(code, std::move(message)))};
}

HelperExchangeResult ScriptedHelper::turnedAway() {
    return HelperExchangeResult{HelperResponse::failure(
        std::nullopt, HelperError(HelperErrorCode::forbidden, "this process may not use the helper"))};
}

HelperExchangeResult ScriptedHelper::unreachable() {
    return HelperExchangeResult{HelperTransportError::unreachable("Connection refused")};
}

HelperStatus ScriptedRegistrar::status() const {
    std::shared_ptr<const Gate> gate;
    {
        std::lock_guard lock(mutex_);
        gate = gate_;
    }
    if (gate) {
        gate->pass();
    }
    std::lock_guard lock(mutex_);
    return status_;
}

void ScriptedRegistrar::holdStatusReads(std::shared_ptr<const Gate> gate) {
    std::lock_guard lock(mutex_);
    gate_ = std::move(gate);
}

void ScriptedRegistrar::registerService() {
    std::lock_guard lock(mutex_);
    ++registrations_;
    status_ = after_;
}

void ScriptedRegistrar::setStatus(HelperStatus status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

void ScriptedRegistrar::setStatusAfterRegistering(HelperStatus status) {
    std::lock_guard lock(mutex_);
    after_ = status;
}

int ScriptedRegistrar::registrations() const {
    std::lock_guard lock(mutex_);
    return registrations_;
}

std::future<std::optional<std::string>> ScriptedAuthorization::externalForm(std::string reason,
                                                                            std::string right) {
    std::lock_guard lock(mutex_);
    reasons_.push_back(std::move(reason));
    rights_.push_back(std::move(right));
    return readyFuture(form_);
}

std::future<AdminAuthorizationAnswer> ScriptedAuthorization::answer(std::string reason, std::string right) {
    std::lock_guard lock(mutex_);
    reasons_.push_back(std::move(reason));
    rights_.push_back(std::move(right));
    return readyFuture(form_ ? AdminAuthorizationAnswer::granted(*form_) : refusal_);
}

void ScriptedAuthorization::setRefusal(AdminAuthorizationAnswer::Kind why) {
    setRefusal(AdminAuthorizationAnswer::refused(why));
}

void ScriptedAuthorization::setRefusal(AdminAuthorizationAnswer why) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(why);
}

void ScriptedAuthorization::release(const std::string& externalForm) {
    std::lock_guard lock(mutex_);
    released_.push_back(externalForm);
}

void ScriptedAuthorization::setForm(std::optional<std::string> form) {
    std::lock_guard lock(mutex_);
    form_ = std::move(form);
}

std::vector<std::string> ScriptedAuthorization::reasons() const {
    std::lock_guard lock(mutex_);
    return reasons_;
}

std::vector<std::string> ScriptedAuthorization::rights() const {
    std::lock_guard lock(mutex_);
    return rights_;
}

std::vector<std::string> ScriptedAuthorization::released() const {
    std::lock_guard lock(mutex_);
    return released_;
}

std::future<std::optional<RootProvisionError>> ScriptedProvisioner::provision(std::string bundlePath) {
    std::lock_guard lock(mutex_);
    bundles_.push_back(std::move(bundlePath));
    return readyFuture(failure_);
}

void ScriptedProvisioner::setFailure(std::optional<RootProvisionError> failure) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
}

std::vector<std::string> ScriptedProvisioner::bundles() const {
    std::lock_guard lock(mutex_);
    return bundles_;
}

std::shared_ptr<RootHelperRegistration> scriptedRegistration(std::shared_ptr<ScriptedRegistrar> registrar,
                                                             std::shared_ptr<int> opened) {
    return std::make_shared<RootHelperRegistration>(
        std::move(registrar), [] { return std::optional<std::string>(); },
        [opened] {
            if (opened) {
                ++*opened;
            }
        },
        [] { return std::optional<std::string>(); });
}

std::string rootJobFile(const std::string& label, const std::string& program, const std::string& extra) {
    return R"({"label":")" + label + R"(","argv":[")" + program + R"("],"policy":{"runAs":"root"})" + extra +
           "}";
}

RootHelperScene rootHelperScene(const std::string& supportDir, const std::string& name,
                                std::shared_ptr<TaskRunner> tasks) {
    RootHelperScene scene;
    scene.registrar = std::make_shared<ScriptedRegistrar>();
    scene.helper = std::make_shared<ScriptedHelper>();
    scene.authorization = std::make_shared<ScriptedAuthorization>();
    scene.provisioner = std::make_shared<ScriptedProvisioner>();
    scene.loginItemsOpened = std::make_shared<int>(0);
    const JobStore store = JobStore::configured(supportDir);
    store.ensureJobsDir();
    const auto write = [&](const std::string& label, const std::string& bytes) {
        SupportFixture::writeFile(store.path(label), bytes);
    };
    const auto hashOf = [&](const std::string& label) {
        return LedgerHash::sha256Hex(RootJobSpec::fromJob(store.read(label)).canonicalData());
    };
    const std::string keychain = R"(,"env":{"TOKEN":{"keychain":"sync-token"}})";
    std::optional<std::string> prepProblem;

    scene.registrar->setStatus(HelperStatus::enabled);
    if (name == "approvals") {
        write("com.example.backup",
              rootJobFile("com.example.backup", "/usr/local/bin/backup",
                          R"(,"stdout":"/var/log/backup.log","env":{"BACKUP_TARGET":"/Volumes/Archive"})"));
        write("com.example.rotate-logs",
              rootJobFile(
                  "com.example.rotate-logs", "/usr/sbin/newsyslog",
                  R"(,"workingDirectory":"/var/log","stdout":"/var/log/rotate.log","env":{"KEEP":"14"})"));
        write("com.example.sync", rootJobFile("com.example.sync", "/usr/local/bin/sync", keychain));
        scene.helper->listJobs(json::parse(R"([{"label":"com.example.backup","sha256":")" +
                                           hashOf("com.example.backup") +
                                           R"(","approved":true,"running":4242}])")
                                   .value());
    } else if (name == "empty") {
        scene.helper->listJobs(JSONValue(JSONValue::Array{}));
    } else if (name == "unreachable") {
        write("com.example.backup", rootJobFile("com.example.backup", "/usr/local/bin/backup"));
    } else if (name == "requiresApproval") {
        scene.registrar->setStatus(HelperStatus::requiresApproval);
    } else if (name == "upgrade") {
        scene.registrar->setStatus(HelperStatus::notRegistered);
        prepProblem = "the helper's executable must belong to root";
    } else if (name == "changed") {
        write("a.approved", rootJobFile("a.approved"));
        write("b.not-approved", rootJobFile("b.not-approved"));
        write("c.changed", rootJobFile("c.changed"));
        write("d.invalid", rootJobFile("d.invalid", "/usr/bin/true", keychain));
        write("e.invalid-approved", rootJobFile("e.invalid-approved", "/usr/bin/true", keychain));
        scene.helper->listJobs(json::parse(R"([{"label":"a.approved","sha256":")" + hashOf("a.approved") +
                                           R"(","approved":true},)"
                                           R"({"label":"c.changed","sha256":"00","approved":true},)"
                                           R"({"label":"e.invalid-approved","sha256":"00","approved":true},)"
                                           R"({"label":"f.gone","sha256":"00","approved":true}])")
                                   .value());
    } else {
        throw std::invalid_argument("no root helper scene " + name);
    }

    RootHelperSessionDependencies deps{scriptedRegistration(scene.registrar, scene.loginItemsOpened),
                                       scene.helper,
                                       store,
                                       scene.authorization,
                                       scene.provisioner,
                                       [] { return std::optional<std::string>("/Applications/Marnow.app"); },
                                       [prepProblem] { return prepProblem; },
                                       "/var/run/com.tandry.quillon.helper.sock"};
    scene.session = std::make_unique<RootHelperSession>(
        std::move(deps), RootHelperSessionSeams{std::move(tasks), nullptr, nullptr});
    return scene;
}

}  // namespace marnow::ui::test
