// Administrator authorization and the approval right.
//
// Approving or revoking a root job needs an administrator's consent that the
// privileged helper checks by itself. The product defines the right
// com.tandry.quillon.approve-root-job; the app obtains an authorization for
// it with an administrator's password and sends its 32-byte external form
// with the request; the helper turns the form back into an authorization and
// asks, without any interaction, whether it holds the right, then destroys
// it. Before every approval or revocation the helper also checks that the
// right's stored definition still matches the product's rule.
//
// This system has no authorization database of its own, so the helper
// carries one (MarnowPlatform/linux/LocalAuthority.hpp):
//   - the rights: one JSON file per right, <data dir>/authorization/<right>
//     .json, holding the rule's nine keys with their JSON types.
//     SystemRightWriter writes it atomically, mode 0644, creating the folder
//     (0755) when missing; SystemRightReader reads it only when the file and
//     every folder above it belong to the reader's effective uid alone
//     (RootOwnedPath from "/"), and otherwise answers nothing (not intact);
//   - the grants: forms the helper's authority socket handed out, each
//     holding one right until the rule's timeout. SystemAuthorizationServices
//     looks a form up (ref), asks whether it holds a right (copyRights: 0,
//     else -60005 errAuthorizationDenied; -60002 for a zero reference) and
//     erases it (free with destroyRights), so a form serves one check.
// SecurityAdminAuthorizationProvider is the app's side: it asks a
// credential prompt (the app's dialog; a fake in tests) for a user and a
// password, trades them at the authority socket for a form, and hands the
// form back there on release. An authority that answers busy is asked again
// (after 250 ms) until the provider's time-out, counted from the first
// request. The password passes through this client.
//
// Nothing here throws: failures are answers (false, nothing, a status).
// The writer, reader, services and authorizer keep no state of their own and
// may be called from any thread; the provider guards its map of live forms
// with a mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "MarnowPlatform/util/ThreadAnnotations.hpp"
#include "core/json/JSONValue.hpp"

namespace marnow {

class AuthorityGrants;

// An authorization as an opaque reference; 0 is none.
using AuthorizationRef = std::uintptr_t;
// A right's definition: key → value.
using RightDefinition = JSONValue::Object;

// The Authorization Services status codes this system answers with.
namespace AuthorizationStatus {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t invalidRef = -60002;
inline constexpr std::int32_t denied = -60005;
inline constexpr std::int32_t internal = -60008;
}  // namespace AuthorizationStatus

class AuthorizationServices {
  public:
    virtual ~AuthorizationServices() = default;
    virtual std::optional<AuthorizationRef> ref(std::string_view externalForm) const = 0;
    virtual std::int32_t copyRights(AuthorizationRef ref, std::string_view right,
                                    std::int32_t flags) const = 0;
    virtual void free(AuthorizationRef ref, bool destroyRights) const = 0;
};

// Over the grants of this process's local authority (by default the one
// process-wide table, which the helper's authority socket fills).
class SystemAuthorizationServices final : public AuthorizationServices {
  public:
    SystemAuthorizationServices();
    explicit SystemAuthorizationServices(std::shared_ptr<AuthorityGrants> grants);

    std::optional<AuthorizationRef> ref(std::string_view externalForm) const override;
    std::int32_t copyRights(AuthorizationRef ref, std::string_view right, std::int32_t flags) const override;
    void free(AuthorizationRef ref, bool destroyRights) const override;

  private:
    std::shared_ptr<AuthorityGrants> grants_;
};

class AdminAuthorizer {
  public:
    virtual ~AdminAuthorizer() = default;
    virtual bool isAuthorized(std::string_view externalForm, std::string_view right) const = 0;
};

// The helper's check: an empty right is refused; the form must give a
// reference; copyRights with flags 0 must succeed; the reference is freed
// with destroyRights whatever the answer.
class SecurityAdminAuthorizer final : public AdminAuthorizer {
  public:
    explicit SecurityAdminAuthorizer(std::shared_ptr<const AuthorizationServices> services)
        : services_(std::move(services)) {}
    bool isAuthorized(std::string_view externalForm, std::string_view right) const override;

  private:
    std::shared_ptr<const AuthorizationServices> services_;
};

class AuthorizationRightWriter {
  public:
    virtual ~AuthorizationRightWriter() = default;
    virtual std::int32_t setRight(std::string_view name, const RightDefinition& rule) const = 0;
};

class AuthorizationRightReader {
  public:
    virtual ~AuthorizationRightReader() = default;
    virtual std::optional<RightDefinition> getRight(std::string_view name) const = 0;
};

// The rights folder of the production data folder.
std::string defaultRightsDirectory();
// folder + "/" + name + ".json"; nothing for a name that is empty, holds a
// slash or a control character, or begins with a dot.
std::optional<std::string> rightFilePath(const std::string& folder, std::string_view name);

class SystemRightWriter final : public AuthorizationRightWriter {
  public:
    explicit SystemRightWriter(std::string folder = defaultRightsDirectory()) : folder_(std::move(folder)) {}
    // 0, or -60008 when the folder or the file cannot be written (or the
    // name is unusable).
    std::int32_t setRight(std::string_view name, const RightDefinition& rule) const override;

  private:
    std::string folder_;
};

class SystemRightReader final : public AuthorizationRightReader {
  public:
    explicit SystemRightReader(std::string folder = defaultRightsDirectory());
    SystemRightReader(std::string folder, std::uint32_t ownerUid)
        : folder_(std::move(folder)), ownerUid_(ownerUid) {}
    // Nothing when the file is missing, not root-owned as described above,
    // larger than 64 KiB, or not one JSON object.
    std::optional<RightDefinition> getRight(std::string_view name) const override;

  private:
    std::string folder_;
    std::uint32_t ownerUid_;
};

class AdminRightGuard {
  public:
    virtual ~AdminRightGuard() = default;
    virtual bool isIntact() const = 0;
};

struct SecurityAdminRight {
    SecurityAdminRight() = delete;

    // class user, the comment, group admin, authenticate-user true,
    // allow-root false, timeout 30, shared false, session-owner false,
    // version 1.
    static const RightDefinition& rule();
    // The seven compared keys agree ("comment" and "version" do not matter):
    // numbers and booleans as "n:<integer>", texts as "s:<text>".
    static bool matches(const std::optional<RightDefinition>& stored);
    static bool install(std::string_view base, const AuthorizationRightWriter& writer);
    static bool isIntact(std::string_view base, const AuthorizationRightReader& reader);
};

class SecurityAdminRightGuard final : public AdminRightGuard {
  public:
    SecurityAdminRightGuard(std::string base, std::shared_ptr<const AuthorizationRightReader> reader)
        : base_(std::move(base)), reader_(std::move(reader)) {}
    bool isIntact() const override { return SecurityAdminRight::isIntact(base_, *reader_); }

  private:
    std::string base_;
    std::shared_ptr<const AuthorizationRightReader> reader_;
};

// What one request for an authorization came to: the external form, or why
// there is none (the administrator cancelled the prompt; the name and
// password were refused; no answer from the authority, or only that it was
// busy).
struct AdminAuthorizationAnswer {
    enum class Kind { granted, cancelled, denied, unavailable };
    Kind kind = Kind::cancelled;
    std::optional<std::string> externalForm;  // granted only
    // unavailable only: the authority answered, but every time it said it
    // was busy with this user's other requests until the time-out.
    bool authorityBusy = false;

    // What the owner reads for an authority that stayed busy.
    static constexpr std::string_view busyText =
        "the helper's authority is busy with other requests of this user; try again";

    static AdminAuthorizationAnswer granted(std::string form) { return {Kind::granted, std::move(form)}; }
    static AdminAuthorizationAnswer refused(Kind why) { return {why, std::nullopt}; }
    static AdminAuthorizationAnswer busy() { return {Kind::unavailable, std::nullopt, true}; }
};

class AdminAuthorizationProvider {
  public:
    virtual ~AdminAuthorizationProvider() = default;
    // The external form of an authorization for `right`, or nothing when the
    // administrator cancelled or was refused. The work runs on a thread of
    // its own; the caller waits on the future when it needs the answer.
    virtual std::future<std::optional<std::string>> externalForm(std::string reason, std::string right) = 0;
    // The same, saying why there is no form. By default a missing form
    // reads as cancelled.
    virtual std::future<AdminAuthorizationAnswer> answer(std::string reason, std::string right);
    virtual void release(const std::string& externalForm) { (void)externalForm; }
};

// A user name and a password, as a prompt returns them. The password is
// wiped when the value goes.
struct AdminCredentials {
    std::string user;
    std::string password;

    AdminCredentials() = default;
    AdminCredentials(std::string userIn, std::string passwordIn)
        : user(std::move(userIn)), password(std::move(passwordIn)) {}
    AdminCredentials(const AdminCredentials&) = delete;
    AdminCredentials& operator=(const AdminCredentials&) = delete;
    AdminCredentials(AdminCredentials&&) noexcept = default;
    AdminCredentials& operator=(AdminCredentials&&) noexcept = default;
    ~AdminCredentials();
};

class SecurityAdminAuthorizationProvider final
    : public AdminAuthorizationProvider,
      public std::enable_shared_from_this<SecurityAdminAuthorizationProvider> {
  public:
    // Shows `reason` and asks for an administrator's name and password;
    // nothing when cancelled.
    using CredentialPrompt = std::function<std::optional<AdminCredentials>(const std::string& reason)>;

    // The authority socket beside the production helper socket.
    static std::string defaultSocketPath();

    // Make it with std::make_shared: externalForm() keeps the provider alive
    // on its own thread through shared_from_this().

    SecurityAdminAuthorizationProvider(CredentialPrompt prompt, std::string socketPath = defaultSocketPath(),
                                       double timeoutSeconds = 40);

    std::future<std::optional<std::string>> externalForm(std::string reason, std::string right) override;
    // denied when the authority refused the name and password (its code
    // "denied"), unavailable when it gave no usable answer (authorityBusy
    // when it answered only busy until the time-out).
    std::future<AdminAuthorizationAnswer> answer(std::string reason, std::string right) override;
    // Hands a form this provider obtained back to the authority (which
    // destroys it); a form it does not hold does nothing.
    void release(const std::string& externalForm) override EXCLUDES(mutex_);

    // The blocking exchange behind externalForm() and answer().
    std::optional<std::string> obtain(const std::string& reason, const std::string& right) EXCLUDES(mutex_);
    AdminAuthorizationAnswer obtainAnswer(const std::string& reason, const std::string& right)
        EXCLUDES(mutex_);

  private:
    CredentialPrompt prompt_;
    std::string socketPath_;
    double timeoutSeconds_;
    Mutex mutex_;
    std::map<std::string, bool> live_ GUARDED_BY(mutex_);
};

}  // namespace marnow
