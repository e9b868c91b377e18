#include "MarnowPlatform/linux/LocalAuthority.hpp"

#include <grp.h>
#include <pwd.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include "MarnowPlatform/linux/AdminGroup.hpp"
#include "MarnowPlatform/linux/PamAuthentication.hpp"
#include "MarnowPlatform/util/SecureBytes.hpp"
#include "core/helper/AuthorityProtocol.hpp"

namespace marnow {
namespace {

double monotonicSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string randomForm() {
    std::string form(AuthorityProtocol::externalFormBytes, '\0');
    if (!fillRandom(form.data(), form.size())) {
        throw std::runtime_error("no random bytes for an authorization");
    }
    return form;
}

// Answers every question of the PAM modules: the password for a secret
// prompt, the user's name for a visible one.
class PasswordConversation final : public PresenceConversation {
  public:
    PasswordConversation(const std::string& user, const std::string& password)
        : user_(user), password_(password) {}
    bool ask(std::string_view, bool secret, std::string& answer) override {
        AuthorityProtocol::wipe(answer);
        answer.append(secret ? password_ : user_);
        return true;
    }
    void tell(std::string_view) override {}

  private:
    const std::string& user_;
    const std::string& password_;
};

std::optional<passwd> lookUpUser(const std::string& user, std::vector<char>& buffer) {
    buffer.assign(16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return entry;
}

std::optional<gid_t> groupId(const std::string& name) {
    std::vector<char> buffer(16384, '\0');
    group entry{};
    group* found = nullptr;
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return found->gr_gid;
}

bool systemInGroup(const std::string& user, const std::string& groupName) {
    const std::optional<gid_t> wanted = groupId(groupName);
    std::vector<char> buffer;
    const std::optional<passwd> entry = lookUpUser(user, buffer);
    if (!wanted || !entry) {
        return false;
    }
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    while (::getgrouplist(user.c_str(), entry->pw_gid, groups.data(), &count) < 0) {
        if (count <= static_cast<int>(groups.size()) || count > 65536) {
            return false;
        }
        groups.resize(static_cast<std::size_t>(count));
    }
    groups.resize(static_cast<std::size_t>(count));
    return std::find(groups.begin(), groups.end(), *wanted) != groups.end();
}

std::optional<std::string> systemAdminGroup() {
    std::optional<AdminGroup> group = AdminGroup::lookup();
    if (!group) {
        return std::nullopt;
    }
    return std::move(group->name);
}

}  // namespace

// ---------------------------------------------------------------------------
// Grants

AuthorityGrants::AuthorityGrants(Clock clock) : clock_(std::move(clock)) {}

std::shared_ptr<AuthorityGrants> AuthorityGrants::process() {
    static const std::shared_ptr<AuthorityGrants> shared = std::make_shared<AuthorityGrants>();
    return shared;
}

double AuthorityGrants::now() const {
    return clock_ ? clock_() : monotonicSeconds();
}

void AuthorityGrants::dropExpiredLocked(double now) {
    std::erase_if(grants_, [now](const auto& entry) { return entry.second.expires <= now; });
}

std::string AuthorityGrants::grant(std::string right, double seconds) {
    std::string form = randomForm();
    const double t = now();
    const MutexLock lock(mutex_);
    dropExpiredLocked(t);
    if (grants_.size() >= maxGrants) {
        auto first = std::min_element(grants_.begin(), grants_.end(), [](const auto& a, const auto& b) {
            return a.second.expires < b.second.expires;
        });
        grants_.erase(first);
    }
    grants_.emplace(next_++, Grant{form, std::move(right), t + seconds});
    return form;
}

std::optional<AuthorizationRef> AuthorityGrants::ref(std::string_view externalForm) {
    if (externalForm.size() != AuthorityProtocol::externalFormBytes) {
        return std::nullopt;
    }
    const double t = now();
    const MutexLock lock(mutex_);
    dropExpiredLocked(t);
    for (const auto& [reference, grant] : grants_) {
        if (grant.form == externalForm) {
            return reference;
        }
    }
    return std::nullopt;
}

bool AuthorityGrants::holds(AuthorizationRef reference, std::string_view right) {
    const double t = now();
    const MutexLock lock(mutex_);
    const auto found = grants_.find(reference);
    return found != grants_.end() && found->second.expires > t && found->second.right == right;
}

void AuthorityGrants::erase(AuthorizationRef reference) {
    const MutexLock lock(mutex_);
    grants_.erase(reference);
}

bool AuthorityGrants::release(std::string_view externalForm) {
    const MutexLock lock(mutex_);
    for (auto it = grants_.begin(); it != grants_.end(); ++it) {
        if (it->second.form == externalForm) {
            grants_.erase(it);
            return true;
        }
    }
    return false;
}

std::size_t AuthorityGrants::size() const {
    const MutexLock lock(mutex_);
    return grants_.size();
}

// ---------------------------------------------------------------------------
// Decisions

LocalAuthority::Seams LocalAuthority::systemSeams(std::shared_ptr<const AuthorizationRightReader> rights) {
    Seams seams;
    seams.rights = std::move(rights);
    seams.pam = [](const std::string& service, const std::string& user, const std::string& password) {
        PasswordConversation conversation(user, password);
        return pamAuthenticate(service, user, conversation);
    };
    seams.userUid = [](const std::string& user) -> std::optional<std::uint32_t> {
        std::vector<char> buffer;
        const std::optional<passwd> entry = lookUpUser(user, buffer);
        if (!entry) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(entry->pw_uid);
    };
    seams.inGroup = systemInGroup;
    seams.adminGroup = systemAdminGroup;
    seams.clock = monotonicSeconds;
    seams.sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
    return seams;
}

LocalAuthority::LocalAuthority(Seams seams, std::shared_ptr<AuthorityGrants> grants)
    : seams_(std::move(seams)), grants_(std::move(grants)) {}

std::optional<LocalAuthority::Granted> LocalAuthority::authorize(const std::string& right,
                                                                 const std::string& user,
                                                                 std::string& password,
                                                                 std::uint32_t requesterUid,
                                                                 Refusal* refusal) {
    struct WipePassword {
        std::string& password;
        ~WipePassword() { AuthorityProtocol::wipe(password); }
    } const wipe{password};

    std::optional<double> wait;
    {
        const MutexLock lock(mutex_);
        // The entries stay while anyone holds or waits for them (map nodes
        // do not move).
        Turn* requester = &requesters_[requesterUid];
        Turn* account = &accounts_[user];
        ++requester->waiting;
        ++account->waiting;
        while (requester->busy || account->busy) {
            turn_.wait(mutex_);
        }
        --requester->waiting;
        --account->waiting;
        requester->busy = true;
        account->busy = true;
        const double now = seams_.clock();
        for (const Turn* turn : {requester, account}) {
            if (turn->refusedAt) {
                const double remaining = *turn->refusedAt + failurePenaltySeconds - now;
                if (remaining > 0 && (!wait || remaining > *wait)) {
                    wait = remaining;
                }
            }
        }
    }
    std::optional<Granted> granted;
    Refusal why = Refusal::badRequest;
    std::exception_ptr failed;
    try {
        if (wait) {
            seams_.sleep(*wait);
        }
        granted = decide(right, user, password, why);
    } catch (...) {
        failed = std::current_exception();  // counted as a refusal, then passed on
    }
    {
        const MutexLock lock(mutex_);
        const double now = seams_.clock();
        for (Turn* turn : {&requesters_[requesterUid], &accounts_.find(user)->second}) {
            turn->busy = false;
            if (granted) {
                turn->refusedAt.reset();
            } else {
                turn->refusedAt = now;
            }
        }
        forgetIdleLocked(now);
    }
    turn_.notifyAll();
    if (failed) {
        std::rethrow_exception(failed);
    }
    if (!granted && refusal != nullptr) {
        *refusal = why;
    }
    return granted;
}

void LocalAuthority::forgetIdleLocked(double now) {
    const auto idle = [now](const auto& entry) {
        const Turn& turn = entry.second;
        return !turn.busy && turn.waiting == 0 &&
               (!turn.refusedAt || *turn.refusedAt + failurePenaltySeconds <= now);
    };
    std::erase_if(requesters_, idle);
    std::erase_if(accounts_, idle);
}

std::optional<LocalAuthority::Granted> LocalAuthority::decide(const std::string& right,
                                                              const std::string& user,
                                                              const std::string& password, Refusal& refusal) {
    refusal = Refusal::badRequest;
    if (right.empty() || user.empty() || password.empty()) {
        return std::nullopt;
    }
    refusal = Refusal::rule;
    if (!seams_.rights) {
        return std::nullopt;
    }
    const std::optional<RightDefinition> rule = seams_.rights->getRight(right);
    if (!SecurityAdminRight::matches(rule)) {
        return std::nullopt;
    }
    const JSONValue* group = rule->count("group") != 0 ? &rule->at("group") : nullptr;
    const JSONValue* allowRoot = rule->count("allow-root") != 0 ? &rule->at("allow-root") : nullptr;
    const JSONValue* timeout = rule->count("timeout") != 0 ? &rule->at("timeout") : nullptr;
    if (group == nullptr || !group->isString() || timeout == nullptr || timeout->ifInt() == nullptr ||
        *timeout->ifInt() <= 0) {
        return std::nullopt;
    }
    refusal = Refusal::unknownUser;
    const std::optional<std::uint32_t> uid = seams_.userUid(user);
    if (!uid) {
        return std::nullopt;
    }
    refusal = Refusal::root;
    const bool rootAllowed = allowRoot != nullptr && allowRoot->isBool() && allowRoot->asBool();
    if (*uid == 0 && !rootAllowed) {
        return std::nullopt;
    }
    std::optional<std::string> groupName = group->asString();
    if (*groupName == "admin") {
        groupName = seams_.adminGroup();
    }
    refusal = Refusal::noAdminGroup;
    if (!groupName) {
        return std::nullopt;
    }
    refusal = Refusal::notAdmin;
    if (!seams_.inGroup(user, *groupName)) {
        return std::nullopt;
    }
    refusal = Refusal::password;
    if (!seams_.pam(right, user, password)) {
        return std::nullopt;
    }
    const std::int64_t seconds = *timeout->ifInt();
    return Granted{grants_->grant(right, static_cast<double>(seconds)), seconds};
}

std::string_view LocalAuthority::word(Refusal refusal) noexcept {
    switch (refusal) {
        case Refusal::badRequest:
            return "badRequest";
        case Refusal::rule:
            return "rule";
        case Refusal::unknownUser:
            return "unknownUser";
        case Refusal::root:
            return "root";
        case Refusal::noAdminGroup:
            return "noAdminGroup";
        case Refusal::notAdmin:
            return "notAdmin";
        case Refusal::password:
            return "password";
    }
    return "unknown";
}

bool LocalAuthority::release(std::string_view externalForm) {
    return grants_->release(externalForm);
}

}  // namespace marnow
