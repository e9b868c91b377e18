// The privileged helper's local authority: this system's stand-in for the
// authorization services that decide whether an administrator consented.
//
// AuthorityGrants is the table of authorizations handed out: each grant is a
// random 32-byte external form that holds one right until a deadline on the
// monotonic clock. A form is looked up into a reference (a nonzero number
// that is never reused), checked, and erased; an expired grant is erased
// when it is met. The table keeps at most maxGrants forms; a new grant
// beyond that pushes out the one that expires first.
//
// LocalAuthority::authorize decides one request of the authority socket.
// Attempts are taken one at a time per requester (the uid of the connecting
// process) and per account (the user name asked for): a second attempt of
// either waits until the first has ended, however many connections or
// requesters there are. Each attempt, the checks in this order:
//   1. penalty: when this requester's last attempt, or the last attempt on
//      this account, was refused less than 2 s ago (counted from the end of
//      that attempt), wait until those 2 s are over;
//   2. the right's stored rule must be there and intact
//      (SecurityAdminRight::matches);
//   3. the user must exist; with "allow-root" false it must not be uid 0;
//   4. the user must be a member (primary or supplementary) of the group
//      that the rule's "group" names, where "admin" means the machine's
//      administrators' group (the first of sudo, wheel and admin);
//   5. PAM, service = the right's name, must accept the user's password
//      (pam_authenticate, then pam_acct_mgmt);
// and on success grants a form for the rule's "timeout" seconds and clears
// both penalties. Any failed check records the penalty for the requester
// and for the account and refuses, without telling the requester which
// check failed; the caller may be told (Refusal) for the helper's own log. The
// password is never copied beyond the PAM conversation, never logged, and
// authorize wipes the caller's buffer before it returns, also when a seam
// throws.
//
// The seams (the rule reader, PAM, the user and group lookups, the clock and
// the sleep) let tests drive it without a real account or real time.
//
// So one account's wrong passwords reach PAM at most once per 2 s plus the
// time PAM takes, however many requesters guess, and the PAM service can go
// without a delay of its own. Other requesters and accounts are not held up.
//
// Thread-safe: the grants and the turn tables each sit behind a mutex that is
// never held across PAM, a lookup or a sleep (an attempt marks its requester
// and its account busy instead, and the next one waits on a condition
// variable).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "MarnowPlatform/helper/AdminAuthorization.hpp"
#include "MarnowPlatform/util/ThreadAnnotations.hpp"

namespace marnow {

class AuthorityGrants {
  public:
    // Seconds on a clock that never goes back.
    using Clock = std::function<double()>;

    static constexpr std::size_t maxGrants = 256;

    explicit AuthorityGrants(Clock clock = {});

    // The table the helper process shares between its authority socket and
    // its authorization services.
    static std::shared_ptr<AuthorityGrants> process();

    // A fresh random form that holds `right` for `seconds`.
    std::string grant(std::string right, double seconds) EXCLUDES(mutex_);
    // The form's reference; nothing for a form of another size, an unknown
    // form, or one whose time is over (which is erased).
    std::optional<AuthorizationRef> ref(std::string_view externalForm) EXCLUDES(mutex_);
    // Whether the reference's grant holds `right` and is still in time.
    bool holds(AuthorizationRef ref, std::string_view right) EXCLUDES(mutex_);
    // Erases the grant of the reference; nothing when there is none.
    void erase(AuthorizationRef ref) EXCLUDES(mutex_);
    // Erases the grant of a form; true when there was one.
    bool release(std::string_view externalForm) EXCLUDES(mutex_);
    std::size_t size() const EXCLUDES(mutex_);

  private:
    struct Grant {
        std::string form;
        std::string right;
        double expires = 0;
    };
    double now() const;
    void dropExpiredLocked(double now) REQUIRES(mutex_);

    Clock clock_;
    mutable Mutex mutex_;
    std::map<AuthorizationRef, Grant> grants_ GUARDED_BY(mutex_);
    AuthorizationRef next_ GUARDED_BY(mutex_) = 1;
};

class LocalAuthority {
  public:
    struct Seams {
        // The right's stored definition.
        std::shared_ptr<const AuthorizationRightReader> rights;
        // PAM: service, user, password → accepted.
        std::function<bool(const std::string& service, const std::string& user, const std::string& password)>
            pam;
        // The user's uid; nothing when there is no such user.
        std::function<std::optional<std::uint32_t>(const std::string& user)> userUid;
        // Whether the user is in the group of that name (primary or
        // supplementary); false when the group does not exist.
        std::function<bool(const std::string& user, const std::string& group)> inGroup;
        // The machine's administrators' group; nothing when it has none.
        std::function<std::optional<std::string>()> adminGroup;
        // Seconds on a monotonic clock, and a sleep for seconds.
        std::function<double()> clock;
        std::function<void(double seconds)> sleep;
    };

    // The wait of a requester and of an account after a refusal, in seconds.
    static constexpr double failurePenaltySeconds = 2.0;

    // The live seams over a rights reader: PAM, the password and group
    // databases, CLOCK_MONOTONIC and a real sleep.
    static Seams systemSeams(std::shared_ptr<const AuthorizationRightReader> rights);

    LocalAuthority(Seams seams, std::shared_ptr<AuthorityGrants> grants);

    struct Granted {
        std::string externalForm;
        std::int64_t expiresIn = 0;
    };
    // Which check refused an attempt:
    //   badRequest    no right, no user or an empty password
    //   rule          the right's stored rule is missing or not intact
    //   unknownUser   no such user
    //   root          the user is root and the rule does not allow root
    //   noAdminGroup  the machine has none of the groups sudo, wheel, admin
    //   notAdmin      the user is not a member of the rule's group (sudo
    //                 rights from a sudoers file alone do not make one)
    //   password      PAM refused the password (or the account)
    enum class Refusal { badRequest, rule, unknownUser, root, noAdminGroup, notAdmin, password };
    // The refusal's name as written above.
    static std::string_view word(Refusal refusal) noexcept;

    // The form, or nothing when refused; then `refusal`, when given, says
    // which check refused. `password` is wiped on every path.
    std::optional<Granted> authorize(const std::string& right, const std::string& user, std::string& password,
                                     std::uint32_t requesterUid, Refusal* refusal = nullptr) EXCLUDES(mutex_);
    // Erases a form handed out earlier; true when it was there.
    bool release(std::string_view externalForm);

    const std::shared_ptr<AuthorityGrants>& grants() const noexcept { return grants_; }

  private:
    std::optional<Granted> decide(const std::string& right, const std::string& user,
                                  const std::string& password, Refusal& refusal);

    // The turn of one requester or one account.
    struct Turn {
        // An attempt of it is under way.
        bool busy = false;
        // Attempts waiting for it to end.
        int waiting = 0;
        // When its last refused attempt ended.
        std::optional<double> refusedAt;
    };
    // Lets go of the turns nobody holds, waits for or still pays for.
    void forgetIdleLocked(double now) REQUIRES(mutex_);

    Seams seams_;
    std::shared_ptr<AuthorityGrants> grants_;
    Mutex mutex_;
    CondVar turn_;
    std::map<std::uint32_t, Turn> requesters_ GUARDED_BY(mutex_);
    std::map<std::string, Turn, std::less<>> accounts_ GUARDED_BY(mutex_);
};

}  // namespace marnow
