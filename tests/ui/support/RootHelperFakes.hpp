// Stand-ins around the root helper session for the app's tests and the
// screenshot scenes: a scripted helper (answers per verb, every request
// kept), a registrar whose status the test sets, an administrator dialog
// that answers with a form or refuses, and a bundle provisioner. The
// session, the job store and the row rules are the product's.
//
// Thread-safe: the session calls the helper, the dialog and the provisioner
// from its tasks.
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MarnowPlatform/helper/AdminAuthorization.hpp"
#include "MarnowPlatform/helper/RootBundleProvisioner.hpp"
#include "MarnowPlatform/helper/RootHelperClient.hpp"
#include "MarnowPlatform/helper/RootHelperRegistration.hpp"
#include "MarnowUI/sessions/RootHelperSession.hpp"
#include "tests/ui/support/UiTestSupport.hpp"

namespace marnow::ui::test {

class ScriptedHelper final : public RootHelperClient {
  public:
    // The answer of every verb; a list that is unreachable by default,
    // begin with the nonce "1a2b3c4d5e6f", approve and revoke with {}.
    ScriptedHelper();

    HelperExchangeResult send(const HelperRequest& request) override;

    void answer(HelperVerb verb, HelperExchangeResult result);
    // list answers {"jobs": jobs}.
    void listJobs(JSONValue jobs);
    std::vector<HelperRequest> requests() const;
    std::vector<HelperVerb> verbs() const;

    static HelperExchangeResult success(JSONValue result);
    // The service's refusal of the request (it carries the request's id).
    static HelperExchangeResult refusal(std::string message, HelperErrorCode code = HelperErrorCode::refused);
    // The helper's door turning this process away before reading the
    // request: forbidden "this process may not use the helper", no id.
    static HelperExchangeResult turnedAway();
    static HelperExchangeResult unreachable();

  private:
    mutable std::mutex mutex_;
    std::map<HelperVerb, HelperExchangeResult> answers_;
    std::vector<HelperRequest> requests_;
};

class ScriptedRegistrar final : public HelperRegistrar {
  public:
    HelperStatus status() const override;
    void registerService() override;

    void setStatus(HelperStatus status);
    // The status a registration leaves.
    void setStatusAfterRegistering(HelperStatus status);
    int registrations() const;
    // Each status read first passes `gate` (a service manager that does
    // not answer until the test lets it); none: it answers at once.
    void holdStatusReads(std::shared_ptr<const Gate> gate);

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Gate> gate_;
    HelperStatus status_ = HelperStatus::notRegistered;
    HelperStatus after_ = HelperStatus::enabled;
    int registrations_ = 0;
};

class ScriptedAuthorization final : public AdminAuthorizationProvider {
  public:
    std::future<std::optional<std::string>> externalForm(std::string reason, std::string right) override;
    std::future<AdminAuthorizationAnswer> answer(std::string reason, std::string right) override;
    void release(const std::string& externalForm) override;

    // Nothing: the administrator cancels (or the refusal set below).
    void setForm(std::optional<std::string> form);
    // Why there is no form: cancelled unless set.
    void setRefusal(AdminAuthorizationAnswer::Kind why);
    void setRefusal(AdminAuthorizationAnswer why);
    std::vector<std::string> reasons() const;
    std::vector<std::string> rights() const;
    std::vector<std::string> released() const;

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> form_ = std::string(32, 'F');
    AdminAuthorizationAnswer refusal_ =
        AdminAuthorizationAnswer::refused(AdminAuthorizationAnswer::Kind::cancelled);
    std::vector<std::string> reasons_;
    std::vector<std::string> rights_;
    std::vector<std::string> released_;
};

class ScriptedProvisioner final : public RootBundleProvisioner {
  public:
    std::future<std::optional<RootProvisionError>> provision(std::string bundlePath) override;
    void setFailure(std::optional<RootProvisionError> failure);
    std::vector<std::string> bundles() const;

  private:
    mutable std::mutex mutex_;
    std::optional<RootProvisionError> failure_;
    std::vector<std::string> bundles_;
};

// A RootHelperRegistration over `registrar` whose bundle and trust checks
// pass; opening Login Items counts in `*opened`.
std::shared_ptr<RootHelperRegistration> scriptedRegistration(std::shared_ptr<ScriptedRegistrar> registrar,
                                                             std::shared_ptr<int> opened);

// A root helper session over scripted stand-ins and the job files of
// `supportDir`, for the views' tests and the screenshot scenes:
//   "approvals"        enabled and answering: com.example.backup approved
//                      and running (pid 4242), com.example.rotate-logs not
//                      approved, com.example.sync invalid (a Keychain value
//                      in its environment)
//   "empty"            enabled and answering, no root job
//   "unreachable"      enabled, the helper does not answer; one root job
//   "requiresApproval" waiting in Login Items, nothing listed
//   "upgrade"          not registered, the bundle needs preparing, a
//                      provisioner given
//   "changed"          one row per state: approved, notApproved,
//                      changedSinceApproval, invalid, invalidWhileApproved,
//                      noJobFile
// `tasks`: where the session's exchanges run (the app's pool when null).
struct RootHelperScene {
    std::shared_ptr<ScriptedRegistrar> registrar;
    std::shared_ptr<ScriptedHelper> helper;
    std::shared_ptr<ScriptedAuthorization> authorization;
    std::shared_ptr<ScriptedProvisioner> provisioner;
    std::shared_ptr<int> loginItemsOpened;
    std::unique_ptr<RootHelperSession> session;
};
RootHelperScene rootHelperScene(const std::string& supportDir, const std::string& name,
                                std::shared_ptr<TaskRunner> tasks = nullptr);

// A root job file's bytes: argv {program}, runAs root, and `extra` members
// (text of JSON members with a leading comma) inside the object.
std::string rootJobFile(const std::string& label, const std::string& program = "/usr/bin/true",
                        const std::string& extra = "");

}  // namespace marnow::ui::test
