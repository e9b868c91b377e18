/*
 * Tests the administrator approval from end to end: the stored definition of the right, the
 * one-use forms that stand for a grant, the authority that decides who gets one, and the socket
 * between it and the app's provider. Credentials go from the provider's callback over a Unix
 * socket to LocalAuthority, which checks the rule, the account and its group before PAM sees the
 * password. A success leaves a form in AuthorityGrants, which SecurityAdminAuthorizer later
 * spends. AuthorityWorld fakes the outside facts and its clock is moved by hand, so waits take no
 * real time. Tests that need root-owned files, two accounts or real PAM skip themselves without
 * root.
 */
#include "MarnowPlatform/helper/AdminAuthorization.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "MarnowPlatform/fs/UniqueFd.hpp"
#include "MarnowPlatform/helper/AuthorityServer.hpp"
#include "MarnowPlatform/linux/LocalAuthority.hpp"
#include "MarnowPlatform/log/LogSink.hpp"
#include "core/Product.hpp"
#include "core/helper/AuthorityProtocol.hpp"
#include "core/json/JSON.hpp"
#include "tests/platform/helper/HelperTestSocket.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

const std::string kRight(Product::approveRightName);

// Copies the real rule with one key replaced, or removed when no value is given. A JSON null is
// not the same as no value: the key then stays and holds null. The table below tries both on
// allow-root.
RightDefinition ruleWith(const std::string& key, std::optional<JSONValue> value) {
    RightDefinition rule = SecurityAdminRight::rule();
    if (value) {
        rule[key] = *value;
    } else {
        rule.erase(key);
    }
    return rule;
}

// A rights store in memory. The authority shares the object with the test, so a changed or reset
// rule counts from the next attempt on. Any name but the approval right's gets nothing.
class FixedRights final : public AuthorizationRightReader {
  public:
    std::optional<RightDefinition> getRight(std::string_view name) const override {
        return name == kRight ? rule : std::nullopt;
    }
    // Resetting it acts like a right that was never installed.
    std::optional<RightDefinition> rule = SecurityAdminRight::rule();
};

// ---------------------------------------------------------------------------
// The right and its intact check

TEST(SecurityAdminRightTest, OnlySevenKeysDecideWhetherTheRightIsIntact) {
    const RightDefinition& rule = SecurityAdminRight::rule();
    // Nine keys are the seven that decide plus comment and version, which may hold other values
    // without harm.
    EXPECT_EQ(rule.size(), 9U);
    // The canonical text has its keys in sorted order, so it is stable, and a change to any value
    // of the rule shows up here, even to one that the intact check ignores.
    EXPECT_EQ(
        json::canonical(JSONValue(rule)),
        R"({"allow-root":false,"authenticate-user":true,"class":"user","comment":"Allow a root job to run, or )"
        R"(stop allowing it","group":"admin","session-owner":false,"shared":false,"timeout":30,"version":1})");
    struct Case {
        const char* name;
        std::optional<RightDefinition> stored;
        bool intact;
    };
    // The match is by meaning for authenticate-user, where 1 passes for true, but the text "30"
    // does not pass for the number 30 in timeout. A key that is missing and a key that is null
    // both fail, as does a right with no definition.
    const Case cases[] = {
        {"the rule", rule, true},
        {"another comment", ruleWith("comment", JSONValue("edited")), true},
        {"another version", ruleWith("version", JSONValue(7)), true},
        {"an extra key", ruleWith("extra", JSONValue("x")), true},
        {"authenticate-user as 1", ruleWith("authenticate-user", JSONValue(1)), true},
        {"timeout 300", ruleWith("timeout", JSONValue(300)), false},
        {"timeout as text", ruleWith("timeout", JSONValue("30")), false},
        {"another group", ruleWith("group", JSONValue("staff")), false},
        {"session-owner true", ruleWith("session-owner", JSONValue(true)), false},
        {"no allow-root", ruleWith("allow-root", std::nullopt), false},
        {"allow-root null", ruleWith("allow-root", JSONValue::null()), false},
        {"no definition", std::nullopt, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SecurityAdminRight::matches(c.stored), c.intact) << c.name;
    }
}

TEST(SecurityAdminRightTest, RightsAreFilesOfTheHelpersAccountAlone) {
    if (!test::runningAsRoot()) {
        GTEST_SKIP() << "root-owned rights files need root";
    }
    test::RootOwnedScratch scratch;
    const std::string folder = scratch.file("authorization");
    const auto writer = std::make_shared<SystemRightWriter>(folder);
    const auto reader = std::make_shared<SystemRightReader>(folder);
    const SecurityAdminRightGuard guard(kRight, reader);

    EXPECT_FALSE(guard.isIntact());  // nothing installed
    ASSERT_TRUE(SecurityAdminRight::install(kRight, *writer));
    const std::string file = folder + "/" + kRight + ".json";
    // lstat does not follow a symbolic link, so a link in place of the file or the folder would
    // show up as a wrong mode.
    struct stat info {};
    ASSERT_EQ(::lstat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644U);
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755U);
    EXPECT_TRUE(guard.isIntact());
    EXPECT_EQ(reader->getRight(kRight), SecurityAdminRight::rule());

    // Edited behind the helper's back: not intact until it is written again.
    test::writeFile(file,
                    R"({"allow-root":false,"authenticate-user":true,"class":"user","group":"admin",)"
                    R"("session-owner":false,"shared":false,"timeout":300})",
                    0644);
    // The file was written again by root with mode 0644, so the refusal comes from its content: a
    // timeout of 300 where the rule has 30.
    EXPECT_FALSE(guard.isIntact());
    ASSERT_TRUE(SecurityAdminRight::install(kRight, *writer));
    EXPECT_TRUE(guard.isIntact());

    // A file others could have written is not read at all.
    ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
    // The content is the intact rule again, so the group's write permission in 0664 is the one
    // reason for the empty result.
    EXPECT_FALSE(reader->getRight(kRight));
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    // The mode is back to 0644 before the owner changes, so this refusal has a single cause too.
    ASSERT_EQ(::chown(file.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
    EXPECT_FALSE(reader->getRight(kRight));
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    // Whoever can write to the folder can replace the file in it, whatever the file's own mode.
    // The reader therefore has to look at the folder as well, and 0775 is enough to make it
    // refuse.
    ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
    EXPECT_FALSE(guard.isIntact());
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    EXPECT_TRUE(guard.isIntact());
    // Names that are not a file name of the folder.
    EXPECT_EQ(writer->setRight("../escape", SecurityAdminRight::rule()), AuthorizationStatus::internal);
    // The reader has no status to give, so a bad name looks the same as a right that is not
    // installed.
    EXPECT_FALSE(reader->getRight(".hidden"));
}

// ---------------------------------------------------------------------------
// The helper's check of a form

TEST(SecurityAdminAuthorizerTest, AFormHoldsItsRightOnceAndForItsTimeOnly) {
    double now = 100;
    // The forms live in this one table, which the authorizer reaches through its services. Its
    // clock is the test's variable, so a form ages just when the test says so.
    const auto grants = std::make_shared<AuthorityGrants>([&] { return now; });
    const SecurityAdminAuthorizer authorizer(std::make_shared<SystemAuthorizationServices>(grants));

    const std::string form = grants->grant(kRight, 30);
    ASSERT_EQ(form.size(), 32U);
    EXPECT_FALSE(authorizer.isAuthorized(form, ""));
    EXPECT_EQ(grants->size(), 1U);  // an empty right never looks the form up
    // Forms of 31 and 33 bytes are refused without touching the real one of 32 bytes, as the next
    // check shows by succeeding.
    EXPECT_FALSE(authorizer.isAuthorized(form.substr(0, 31), kRight));
    EXPECT_FALSE(authorizer.isAuthorized(form + "x", kRight));
    EXPECT_TRUE(authorizer.isAuthorized(form, kRight));
    EXPECT_FALSE(authorizer.isAuthorized(form, kRight));  // destroyed by the first check
    EXPECT_EQ(grants->size(), 0U);

    // Another right: refused, and the form is spent all the same.
    const std::string other = grants->grant("com.example.other", 30);
    EXPECT_FALSE(authorizer.isAuthorized(other, kRight));
    // Finding no form at all proves that it was destroyed, not merely refused for the wrong right.
    EXPECT_FALSE(grants->ref(other));

    // 30 s later the form holds nothing.
    const std::string late = grants->grant(kRight, 30);
    // The form was granted for 30 s. After 29.9 s it still exists; the next 0.1 s brings its age
    // to 30, and it is refused at the limit itself, not some time after it.
    now += 29.9;
    EXPECT_TRUE(grants->ref(late));
    now += 0.1;
    EXPECT_FALSE(authorizer.isAuthorized(late, kRight));

    const SystemAuthorizationServices services(grants);
    // A ref of 0 belongs to no form and is reported as invalidRef, not as a denial.
    EXPECT_EQ(services.copyRights(0, kRight, 0), AuthorizationStatus::invalidRef);
    const std::string released = grants->grant(kRight, 30);
    // The result says whether the form was still held, so handing it back twice does no harm: the
    // second call changes nothing and returns false.
    EXPECT_TRUE(grants->release(released));
    EXPECT_FALSE(grants->release(released));
    EXPECT_FALSE(grants->ref(released));
}

// ---------------------------------------------------------------------------
// The authority's decisions, with every outside fact a fake

struct AuthorityWorld {
    std::shared_ptr<FixedRights> rights = std::make_shared<FixedRights>();
    // toor has uid 0 but is otherwise a proper administrator, with a known password and membership
    // of sudo, so its refusal must come from the uid.
    std::map<std::string, std::uint32_t> users{{"ada", 1000}, {"bob", 1001}, {"toor", 0}};
    std::map<std::string, std::string> passwords{{"ada", "s3cret"}, {"bob", "hunter2"}, {"toor", "rootpw"}};
    std::set<std::pair<std::string, std::string>> members{
        {"ada", "sudo"}, {"toor", "sudo"}, {"bob", "staff"}};
    // Empty stands for a machine without an administrators' group.
    std::optional<std::string> adminGroup = "sudo";
    double now = 50;
    std::vector<double> sleeps;
    // One "service:user" entry for each question to PAM. If it stays empty after a refusal, the
    // authority decided before it passed the password on.
    std::vector<std::string> pamCalls;

    LocalAuthority::Seams seams() {
        LocalAuthority::Seams s;
        s.rights = rights;
        s.pam = [this](const std::string& service, const std::string& user, const std::string& password) {
            pamCalls.push_back(service + ":" + user);
            const auto found = passwords.find(user);
            return found != passwords.end() && found->second == password;
        };
        s.userUid = [this](const std::string& user) -> std::optional<std::uint32_t> {
            const auto found = users.find(user);
            return found == users.end() ? std::nullopt : std::optional<std::uint32_t>(found->second);
        };
        s.inGroup = [this](const std::string& user, const std::string& group) {
            return members.count({user, group}) != 0;
        };
        s.adminGroup = [this] { return adminGroup; };
        s.clock = [this] { return now; };
        // Moves the clock by the time slept, so a wait is over at once in real time and its length
        // is kept for the test to compare.
        s.sleep = [this](double seconds) {
            sleeps.push_back(seconds);
            now += seconds;
        };
        return s;
    }
};

// One attempt with a copy of `password` (which the authority wipes).
std::optional<LocalAuthority::Granted> attempt(LocalAuthority& authority, const std::string& user,
                                               std::string password, std::uint32_t requester) {
    return authority.authorize(kRight, user, password, requester);
}

TEST(LocalAuthorityTest, GrantsOnlyAnAdministratorWithTheRightPassword) {
    AuthorityWorld world;
    double grantClock = 0;
    // The grants get a clock of their own that stands still, so moving world.now cannot make a
    // form expire in this test.
    const auto grants = std::make_shared<AuthorityGrants>([&] { return grantClock; });
    LocalAuthority authority(world.seams(), grants);

    const std::optional<LocalAuthority::Granted> granted = attempt(authority, "ada", "s3cret", 1000);
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->expiresIn, 30);
    // The name of the right is also the PAM service name, and one attempt asks PAM exactly once.
    EXPECT_EQ(world.pamCalls, std::vector<std::string>{kRight + ":ada"});
    const std::optional<AuthorizationRef> ref = grants->ref(granted->externalForm);
    ASSERT_TRUE(ref);
    EXPECT_TRUE(grants->holds(*ref, kRight));

    using R = LocalAuthority::Refusal;
    struct Case {
        const char* name;
        std::string user;
        std::string password;
        // Runs just before the attempt. The loop puts the group and the rule back before each
        // case, but bob's membership of wheel stays once it is added, which does not matter since
        // no later case uses bob.
        std::function<void()> arrange;
        // True for the wrong password alone. The other refusals must be decided before PAM is
        // asked, even where the password would have been right.
        bool askedPam;
        R reason;
    };
    const Case cases[] = {
        {"wrong password", "ada", "guess", [] {}, true, R::password},
        {"outside the group", "bob", "hunter2", [] {}, false, R::notAdmin},
        // sudo rights from a sudoers file give no group: only membership counts.
        {"in another group only", "bob", "hunter2",
         [&] {
             world.members.insert({"bob", "wheel"});
         },
         false, R::notAdmin},
        {"root", "toor", "rootpw", [] {}, false, R::root},
        {"unknown user", "eve", "x", [] {}, false, R::unknownUser},
        {"empty password", "ada", "", [] {}, false, R::badRequest},
        {"no administrators' group", "ada", "s3cret", [&] { world.adminGroup.reset(); }, false,
         R::noAdminGroup},
        {"right missing", "ada", "s3cret", [&] { world.rights->rule.reset(); }, false, R::rule},
        {"right redefined", "ada", "s3cret",
         [&] { world.rights->rule = ruleWith("group", JSONValue("everyone")); }, false, R::rule},
    };
    // Each case asks as a new requester, starting with 2001, so none inherits another's wait. The
    // accounts do come back, and waits are kept for them too, which is why the clock also moves at
    // the end of each turn.
    std::uint32_t requester = 2000;
    for (const Case& c : cases) {
        world.pamCalls.clear();
        world.adminGroup = "sudo";
        world.rights->rule = SecurityAdminRight::rule();
        c.arrange();
        R reason = R::badRequest;
        std::string password = c.password;
        // The reason goes out through a pointer for the caller's own use; the result itself just
        // lacks a form.
        EXPECT_FALSE(authority.authorize(kRight, c.user, password, ++requester, &reason)) << c.name;
        EXPECT_EQ(LocalAuthority::word(reason), LocalAuthority::word(c.reason)) << c.name;
        // Passes for an emptied string and for one that holds nothing but zero bytes; a single
        // byte left over from the password fails it.
        EXPECT_TRUE(password.empty() || password.find_first_not_of('\0') == std::string::npos) << c.name;
        EXPECT_EQ(!world.pamCalls.empty(), c.askedPam) << c.name;
        world.now += LocalAuthority::failurePenaltySeconds;  // the next case comes after the wait
    }
    EXPECT_TRUE(world.sleeps.empty());  // each case was a first attempt of its requester

    // A refusal costs its requester 2 s before the next attempt, whatever it
    // asks; another requester does not wait.
    world.rights->rule = SecurityAdminRight::rule();
    world.adminGroup = "sudo";
    EXPECT_FALSE(attempt(authority, "ada", "guess", 7));
    world.now += 0.5;
    EXPECT_TRUE(attempt(authority, "ada", "s3cret", 7));
    // The refusal set a wait of 2 s and 0.5 s had passed, so 1.5 s were slept. The early attempt
    // was delayed and then granted, not turned away.
    EXPECT_EQ(world.sleeps, std::vector<double>{1.5});
    EXPECT_TRUE(attempt(authority, "ada", "s3cret", 8));
    EXPECT_TRUE(attempt(authority, "ada", "s3cret", 7));  // success cleared it
    EXPECT_EQ(world.sleeps.size(), 1U);
}

TEST(LocalAuthorityTest, GuessesAtOneAccountWaitWhoeverAsks) {
    AuthorityWorld world;
    world.users["carl"] = 1002;
    world.passwords["carl"] = "c4rl";
    world.members.insert({"carl", "sudo"});
    // A clock that stands at 0 keeps expiry out of this test.
    LocalAuthority authority(world.seams(), std::make_shared<AuthorityGrants>([] { return 0.0; }));

    // Three requesters take turns guessing ada's password: after the first
    // refusal every guess waits out the 2 s, whoever asks.
    struct Step {
        std::string user;
        std::string password;
        std::uint32_t requester;
        bool granted;
        // Seconds that the authority must sleep before it answers this step; 0 means that it must
        // not sleep at all.
        double waited;
    };
    // Apart from the sleeps nothing moves the clock between steps, so each guess at ada comes
    // right at the last refusal and waits the full 2 s, although its requester is new. carl's
    // success in between does not shorten that, since ada's right password still waits 2 s. That
    // success then clears her account, and guess4 goes through without a wait.
    const Step steps[] = {
        {"ada", "guess1", 101, false, 0}, {"ada", "guess2", 102, false, 2},
        {"ada", "guess3", 103, false, 2}, {"carl", "c4rl", 104, true, 0},    // another account: no wait
        {"ada", "s3cret", 105, true, 2},  {"ada", "guess4", 106, false, 0},  // the success cleared it
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.user + " from " + std::to_string(step.requester));
        world.sleeps.clear();
        EXPECT_EQ(attempt(authority, step.user, step.password, step.requester).has_value(), step.granted);
        EXPECT_EQ(world.sleeps, step.waited > 0 ? std::vector<double>{step.waited} : std::vector<double>{});
    }
    // All six attempts reached PAM, so the wait delays a guess but does not drop it.
    EXPECT_EQ(world.pamCalls.size(), 6U);
}

TEST(LocalAuthorityTest, ThePasswordIsWipedOnEveryPath) {
    AuthorityWorld world;
    LocalAuthority::Seams seams = world.seams();
    bool throws = false;
    // The world's own PAM is copied first because the new function holds seams by reference:
    // calling seams.pam from inside it would call itself without end.
    const auto pam = seams.pam;
    seams.pam = [&](const std::string& service, const std::string& user, const std::string& password) {
        if (throws) {
            throw std::runtime_error("PAM failed");
        }
        return pam(service, user, password);
    };
    LocalAuthority authority(seams, std::make_shared<AuthorityGrants>());
    struct Case {
        const char* name;
        std::string password;
        bool throws;
    };
    const Case cases[] = {
        {"granted", "s3cret", false},
        {"refused", "guess", false},
        {"PAM throws", "s3cret", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        throws = c.throws;
        // Gets past the wait that the refused case leaves for this account and requester.
        world.now += LocalAuthority::failurePenaltySeconds;
        std::string password = c.password;
        // The address and length are noted before the call, because the string's size may be
        // different after it while the old bytes are still there to look at.
        const char* const bytes = password.data();
        const std::size_t length = password.size();
        try {
            (void)authority.authorize(kRight, "ada", password, 7);
            // Reached when authorize returned, which it must not do if PAM threw: the exception
            // has to come through to the caller, after the wipe.
            EXPECT_FALSE(c.throws);
        } catch (const std::runtime_error&) {
            EXPECT_TRUE(c.throws);
        }
        // The caller's own buffer, overwritten, not merely emptied.
        ASSERT_EQ(password.data(), bytes);
        // The address was compared first because this reads through the old pointer, which would
        // dangle if the string had moved to another buffer.
        EXPECT_EQ(std::string(bytes, length), std::string(length, '\0'));
    }
}

TEST(LocalAuthorityTest, AttemptsOfOneRequesterTakeTurnsAndEachRefusalCostsTwoSeconds) {
    AuthorityWorld world;
    world.users["carl"] = 1002;
    world.passwords["carl"] = "c4rl";
    world.members.insert({"carl", "sudo"});
    LocalAuthority::Seams seams = world.seams();

    // PAM keeps each of ada's conversations until the test lets it end, and
    // takes 5 s of the clock doing so; carl's ends at once.
    std::mutex mutex;
    std::condition_variable changed;
    // Stands in for world.now. Several threads read and move it, so the seams below touch it with
    // the mutex held.
    double now = 50;
    // ada's conversations that are open now. mostInside keeps the highest count seen, so a single
    // overlap would leave it at 2 even if no turn of the test caught it.
    int inside = 0;
    int mostInside = 0;
    // Conversations are numbered as they enter, and number n may end once released reaches n.
    // Adding one to released therefore lets exactly one of them go.
    int entered = 0;
    int released = 0;
    std::vector<double> sleeps;
    seams.pam = [&](const std::string&, const std::string& user, const std::string& password) {
        if (user != "ada") {
            return world.passwords[user] == password;
        }
        std::unique_lock lock(mutex);
        mostInside = std::max(mostInside, ++inside);
        const int ticket = ++entered;
        changed.notify_all();
        // The wait gives up the mutex while it blocks, so the clock can still be read by carl's
        // attempt in the meantime.
        changed.wait(lock, [&] { return released >= ticket; });
        // The 5 s pass inside the conversation, before its refusal. A wait counted from the start
        // of the attempt would be over by now, so the sleeps of 2 s checked at the end show that
        // it is counted from the refusal.
        now += 5;
        --inside;
        changed.notify_all();
        return false;
    };
    seams.clock = [&] {
        const std::lock_guard lock(mutex);
        return now;
    };
    seams.sleep = [&](double seconds) {
        const std::lock_guard lock(mutex);
        sleeps.push_back(seconds);
        now += seconds;
    };
    LocalAuthority authority(seams, std::make_shared<AuthorityGrants>([] { return 0.0; }));

    // Four connections of one requester guess at once.
    std::vector<std::thread> guesses;
    std::atomic<int> granted{0};
    for (int i = 0; i < 4; ++i) {
        // The threads share the authority and requester 7, but each attempt has its own copy of
        // the password, since the authority writes over it.
        guesses.emplace_back([&] {
            if (attempt(authority, "ada", "guess", 7)) {
                ++granted;
            }
        });
    }
    for (int turn = 1; turn <= 4; ++turn) {
        std::unique_lock lock(mutex);
        // The limit of 10 s is real time: an authority that stops letting guesses through fails
        // the test and does not hang it.
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= turn; }))
            << "turn " << turn;
        EXPECT_EQ(inside, 1) << "turn " << turn;
        if (turn == 1) {
            // Meanwhile another requester is not held up.
            lock.unlock();
            // The mutex must be free here. carl's attempt runs on this same thread and reads the
            // clock, which locks the mutex, and a std::mutex cannot be locked twice by one thread.
            EXPECT_TRUE(attempt(authority, "carl", "c4rl", 8));
            lock.lock();
        }
        ++released;
        changed.notify_all();
    }
    {
        const std::lock_guard lock(mutex);
        released = 4;  // whatever happened above, no guess waits for ever
        changed.notify_all();
    }
    // The threads use the counters and the authority by reference, so they must end before the
    // results are read and the locals go away.
    for (std::thread& thread : guesses) {
        thread.join();
    }
    EXPECT_EQ(granted.load(), 0);
    EXPECT_EQ(mostInside, 1) << "one PAM conversation of a requester at a time";
    // Each later guess waited the whole 2 s after the 5 s refusal before it,
    // counted from the refusal's end.
    EXPECT_EQ(sleeps, (std::vector<double>{2, 2, 2}));
}

// ---------------------------------------------------------------------------
// The authority socket and the app's provider

TEST(AuthorityServerTest, TheProviderTradesCredentialsForAFormAndHandsItBack) {
    test::TempDir dir("ma");
    AuthorityWorld world;
    const auto grants = std::make_shared<AuthorityGrants>();
    const auto authority = std::make_shared<LocalAuthority>(world.seams(), grants);
    const std::string socket = dir.file("a.sock");
    AuthorityServer server(socket, authority);
    server.start();
    struct stat info {};
    ASSERT_EQ(::lstat(socket.c_str(), &info), 0);
    // With 0666 any account that reaches the folder may connect. Whether it gets an answer is
    // decided afterwards, on the connection.
    EXPECT_EQ(info.st_mode & 0777, 0666U);

    // What the owner types next, with an empty text for a cancel. The callback reads it when it is
    // asked, so one provider can go through the three answers in turn.
    std::string typed = "s3cret";
    std::vector<std::string> reasons;
    const auto provider = std::make_shared<SecurityAdminAuthorizationProvider>(
        [&](const std::string& reason) -> std::optional<AdminCredentials> {
            reasons.push_back(reason);
            if (typed.empty()) {
                return std::nullopt;  // cancelled
            }
            return AdminCredentials("ada", typed);
        },
        socket, 10);

    const std::optional<std::string> form = provider->externalForm("Approve the root job x", kRight).get();
    ASSERT_TRUE(form);
    EXPECT_EQ(form->size(), 32U);
    EXPECT_EQ(reasons, std::vector<std::string>{"Approve the root job x"});
    // Looks into the authority's own table, so the test sees that release() reaches across the
    // socket and does not just forget the form in the provider.
    ASSERT_TRUE(grants->ref(*form));
    provider->release(*form);
    EXPECT_FALSE(grants->ref(*form));
    provider->release(*form);  // not held any more: nothing happens

    typed = "wrong";
    EXPECT_FALSE(provider->externalForm("again", kRight).get());
    typed.clear();
    EXPECT_FALSE(provider->externalForm("cancelled", kRight).get());
    // Two, though three questions were asked: a cancel ends in the provider and sends nothing to
    // PAM.
    EXPECT_EQ(world.pamCalls.size(), 2U);

    // A refusal looks the same whatever failed; lines are capped.
    const auto exchange = [&](const std::string& bytes) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // MSG_NOSIGNAL makes a connection that was closed early an error of send(). Without it the
        // signal SIGPIPE could end the whole test program.
        EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        std::string answer;
        char buffer[512];
        ssize_t n = 0;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return answer;
    };
    // Only the helper's log says which check failed, and never the password.
    const auto sink = std::make_shared<MemoryLogSink>();
    {
        const ScopedLogSink scoped(sink);
        // bob fails on his group and ada on her password, and both exchanges must give this one
        // text, byte for byte.
        const std::string denied =
            R"({"error":{"code":"denied","message":"the administrator authorization was refused"},"ok":false,)"
            R"("v":1})"
            "\n";
        EXPECT_EQ(exchange(AuthorityProtocol::encodeAuthorize(kRight, "bob", "hunter2") + "\n"), denied);
        // Both requests come from the test's own uid, so bob's refusal would otherwise make the
        // next one wait.
        world.now += LocalAuthority::failurePenaltySeconds;
        EXPECT_EQ(exchange(AuthorityProtocol::encodeAuthorize(kRight, "ada", "guessed") + "\n"), denied);
    }
    // The uid in the log is the account at the other end of the socket, here the test itself. The
    // user is the name sent in the request, and the two need not match.
    const std::string bobRefused =
        "authority.refused reason=notAdmin uid=" + std::to_string(::getuid()) + " user=bob";
    const std::string adaRefused =
        "authority.refused reason=password uid=" + std::to_string(::getuid()) + " user=ada";
    EXPECT_TRUE(sink->contains(bobRefused)) << ::testing::PrintToString(sink->messages());
    EXPECT_TRUE(sink->contains(adaRefused)) << ::testing::PrintToString(sink->messages());
    EXPECT_FALSE(sink->contains("hunter2"));
    EXPECT_FALSE(sink->contains("guessed"));
    // This is one byte past the limit and has no newline, so the server must refuse by length and
    // not go on waiting for the line to end.
    EXPECT_EQ(exchange(std::string(4097, 'x')),
              R"({"error":{"code":"tooLarge","message":"request exceeds 4096 bytes"},"ok":false,"v":1})"
              "\n");
    EXPECT_EQ(exchange("{\"v\":1}\n"),
              R"({"error":{"code":"badRequest","message":"the request has no op"},"ok":false,"v":1})"
              "\n");
    server.stop();
    EXPECT_FALSE(test::exists(socket));
}

// Whether thread `tid` of this process sits in the connect system call now.
bool blockedInConnect(pid_t tid) {
    const std::string syscall = test::readFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
    return syscall.rfind(std::to_string(SYS_connect) + " ", 0) == 0;
}

TEST(AuthorityServerTest, TheProviderWaitsForRoomInAFullListenQueue) {
    // A listener that accepts nothing yet, its queue filled by other
    // connections, as another user's connect-and-close loop keeps it.
    test::TempDir dir("mq");
    const std::string socket = dir.file("a.sock");
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Linux can still queue a connection with a backlog of 0, so the loop below fills the queue
    // until it is refused and does not count on a fixed number.
    ASSERT_EQ(::listen(listening, 0), 0);
    std::vector<int> queued;
    for (;;) {
        // Non-blocking, so that a full queue comes back as EAGAIN. A blocking connect would stop
        // the test right here.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            ::close(fd);
            break;
        }
        queued.push_back(fd);
        // Ends the loop if the queue never fills: the test then fails at 64 connections and does
        // not run out of descriptors.
        ASSERT_LT(queued.size(), 64U);
    }
    ASSERT_FALSE(queued.empty());

    // The thread that the callback ran on, or 0 before that. The provider is expected to connect
    // from the same thread, which is what lets the test watch for the blocked call.
    std::atomic<pid_t> asking{0};
    const auto provider = std::make_shared<SecurityAdminAuthorizationProvider>(
        [&](const std::string&) -> std::optional<AdminCredentials> {
            asking = static_cast<pid_t>(::gettid());
            return AdminCredentials("ada", "s3cret");
        },
        socket, 30);
    std::future<AdminAuthorizationAnswer> answer = provider->answer("Approve x", kRight);

    // Once the provider waits in its connect (or has given up), the queue
    // drains; its connection comes after the queued ones.
    ASSERT_TRUE(test::eventually(
        [&] {
            // A ready answer also ends the wait, because a provider that gave up would never be
            // seen in connect. The branch after the drain reports that case.
            return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
                   (asking != 0 && blockedInConnect(asking));
        },
        std::chrono::seconds(20)));
    // Accepts as many connections as were queued and no more, so the provider's own stays behind
    // them for the thread below.
    for (std::size_t i = 0; i < queued.size(); ++i) {
        ::close(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
    }
    for (const int fd : queued) {
        ::close(fd);
    }
    // Nobody has answered a request yet, so an answer at this point means that the provider gave
    // up, and the expectation in this branch fails with a message that says so.
    if (answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        ::close(listening);
        EXPECT_EQ(answer.get().kind, AdminAuthorizationAnswer::Kind::granted) << "gave up on a full queue";
        return;
    }
    // Plays the authority for one connection: it reads a request line, grants a made-up form of 32
    // letters and closes.
    std::thread authority([&] {
        pollfd entry{listening, POLLIN, 0};
        // Waits 20 s at most, so the join below comes to an end even if the provider does not
        // connect.
        if (::poll(&entry, 1, 20000) != 1) {
            return;
        }
        const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        std::string line;
        char byte = 0;
        // Takes the whole request before the close. Closing a Unix socket with unread bytes can
        // give the other end a connection reset where it expects the answer.
        while (::read(fd, &byte, 1) == 1 && byte != '\n') {
            line.push_back(byte);
        }
        const std::string reply = AuthorityProtocol::encodeGranted(std::string(32, 'f'), 30) + "\n";
        (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(fd);
    });
    const AdminAuthorizationAnswer got = answer.get();
    ::close(listening);
    authority.join();
    EXPECT_EQ(got.kind, AdminAuthorizationAnswer::Kind::granted);
    EXPECT_EQ(got.externalForm, std::string(32, 'f'));
}

// What a client reads back for `bytes` on the authority socket.
std::string exchangeWith(const std::string& socket, const std::string& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "<no connection>";
    }
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

TEST(AuthorityServerTest, SilentConnectionsOfOneUserLeaveRoomForAnother) {
    if (!test::runningAsRoot()) {
        GTEST_SKIP() << "peers of two accounts need root";
    }
    test::TempDir dir("ma");
    // The other account has to pass through this folder to reach the socket.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    AuthorityWorld world;
    // Drives the time-outs of the server. The authority's waits after a refusal use world.now,
    // which is a separate clock.
    const auto clock = std::make_shared<ManualControlClock>();
    const std::string socket = dir.file("a.sock");
    AuthorityServer server(
        socket, std::make_shared<LocalAuthority>(world.seams(), std::make_shared<AuthorityGrants>()), {},
        clock);
    server.start();

    // Eight silent connections of root: each is held open, none takes a
    // place, none is turned away.
    std::vector<int> silent;
    for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        silent.push_back(fd);
    }
    // openConnections() counts those without a place and connections() those that have one, so
    // eight silent connections show up in the first count and leave the second at 0.
    ASSERT_TRUE(test::eventually([&] { return server.openConnections() == 8; }));
    EXPECT_EQ(server.connections(), 0);
    EXPECT_EQ(server.refusals()["too many connections"], 0);

    // The console user's approval still gets its answer.
    const int status = test::runAsUnprivileged([&] {
        const std::string answer =
            exchangeWith(socket, AuthorityProtocol::encodeAuthorize(kRight, "ada", "s3cret") + "\n");
        return answer.find("\"ok\":true") != std::string::npos ? 0 : 1;
    });
    EXPECT_EQ(status, 0);

    // They are let go once their 5 s are over.
    ASSERT_TRUE(test::eventually([&] {
        // Each look moves the server's clock by half a second, so ten looks make up the 5 s. The
        // test repeats until all eight are counted, since the server notices the time on its own
        // threads.
        clock->advance(0.5);
        return server.refusals()["no request line"] == 8;
    }));
    // The same eight drops are counted under both names, the missing line and the time-out that
    // ended the wait for it.
    EXPECT_EQ(server.refusals()["line timeout"], 8);
    for (const int fd : silent) {
        ::close(fd);
    }
    server.stop();
}

// Keeps `count` silent connections to `socket` open: each one the
// authority has closed is opened again, as a program that reconnects does.
void renewSilent(const std::string& socket, std::vector<UniqueFd>& silent, std::size_t count) {
    // Looks without waiting. After the other end has closed, poll reports the descriptor as ready
    // and the read gives 0 or an error, while a quiet open connection is not ready at all.
    const auto closedByPeer = [](int fd) {
        pollfd entry{fd, POLLIN, 0};
        char byte = 0;
        return ::poll(&entry, 1, 0) == 1 && ::read(fd, &byte, 1) <= 0;
    };
    // Entries with a negative descriptor hold no connection and go too, so that they are tried
    // again.
    std::erase_if(silent, [&](const UniqueFd& fd) { return fd.get() < 0 || closedByPeer(fd.get()); });
    // Each turn adds one entry whatever came of the connect, so the loop ends even when the server
    // cannot be reached.
    while (silent.size() < count) {
        silent.emplace_back(test::connectTo(socket));
    }
}

TEST(AuthorityServerTest, TheOwnersApprovalsGoThroughBesideItsOwnSilentConnections) {
    // The owner's own programs hold silent connections to the authority and
    // open them again as the 5 s time-out drops them; every approval the
    // owner asks for meanwhile is granted.
    for (const std::size_t count : {std::size_t{2}, std::size_t{6}}) {
        SCOPED_TRACE(std::to_string(count) + " silent connections");
        test::TempDir dir("mo");
        AuthorityWorld world;
        const auto clock = std::make_shared<ManualControlClock>();
        const std::string socket = dir.file("a.sock");
        // The test's own account plays the user at the console, so the provider and the silent
        // connections belong to the same user.
        const std::uint32_t owner = ::geteuid();
        AuthorityServer server(
            socket, std::make_shared<LocalAuthority>(world.seams(), std::make_shared<AuthorityGrants>()),
            [owner] { return std::optional<std::uint32_t>(owner); }, clock);
        server.start();
        const auto provider = std::make_shared<SecurityAdminAuthorizationProvider>(
            [](const std::string&) -> std::optional<AdminCredentials> {
                return AdminCredentials("ada", "s3cret");
            },
            socket, 10);

        std::vector<UniqueFd> silent;
        int granted = 0;
        for (int round = 0; round < 10; ++round) {
            renewSilent(socket, silent, count);
            // The server must have all the silent connections before the approval is asked for;
            // otherwise the approval might get in ahead of them and prove nothing.
            ASSERT_TRUE(test::eventually([&] { return server.openConnections() == static_cast<int>(count); }))
                << "round " << round;
            const AdminAuthorizationAnswer answer = provider->answer("Approve x", kRight).get();
            if (answer.kind == AdminAuthorizationAnswer::Kind::granted) {
                ++granted;
                provider->release(*answer.externalForm);
            }
            // Every other round the silent ones are dropped, and renewed.
            clock->advance(2.5);
            if (round % 2 == 1) {
                // The drops so far. After round 3 with six connections this is 6 * 4 / 2 = 12, two
                // batches of six.
                const auto dropped = static_cast<std::int64_t>(count) * (round + 1) / 2;
                ASSERT_TRUE(test::eventually([&] { return server.refusals()["line timeout"] == dropped; }))
                    << "round " << round;
            }
        }
        EXPECT_EQ(granted, 10);
        // One PAM call for each round, so no approval needed a second try.
        EXPECT_EQ(world.pamCalls.size(), 10U);
        EXPECT_EQ(server.refusals()["too many connections"], 0);
        server.stop();
    }
}

TEST(AuthorityServerTest, ARequestBeyondTheUsersPlacesWaitsItsTurnAndIsToldTheAuthorityIsBusy) {
    test::TempDir dir("mw");
    const auto clock = std::make_shared<ManualControlClock>();
    // PAM holds every check until the test lets it go.
    std::mutex mutex;
    std::condition_variable changed;
    // While true, a check that has entered PAM stays there. It is read and changed with the mutex
    // held.
    bool hold = true;
    // The number of checks inside PAM now, which tells the test that a request has got that far.
    int checking = 0;
    AuthorityWorld world;
    LocalAuthority::Seams seams = world.seams();
    seams.pam = [&](const std::string&, const std::string&, const std::string& password) {
        std::unique_lock lock(mutex);
        ++checking;
        changed.notify_all();
        changed.wait(lock, [&] { return !hold; });
        --checking;
        return password == "s3cret";
    };
    double now = 0;
    seams.clock = [&] {
        const std::lock_guard lock(mutex);
        return now;
    };
    // The passwords in this test are right, so there is no refusal to wait out and the authority's
    // clock can stay at 0.
    seams.sleep = [](double) {};
    const std::string socket = dir.file("a.sock");
    AuthorityServer server(
        socket, std::make_shared<LocalAuthority>(seams, std::make_shared<AuthorityGrants>()), {}, clock);
    server.start();
    // Makes a provider for each request, with the time that it may take, and returns at once with
    // the future, so several requests can be under way together.
    const auto ask = [&](double timeout) {
        const auto provider = std::make_shared<SecurityAdminAuthorizationProvider>(
            [](const std::string&) -> std::optional<AdminCredentials> {
                return AdminCredentials("ada", "s3cret");
            },
            socket, timeout);
        return provider->answer("Approve x", kRight);
    };
    // The argument is the new value of hold: release(false) lets the checks end, and release(true)
    // makes later ones stop in PAM again.
    const auto release = [&](bool held) {
        const std::lock_guard lock(mutex);
        hold = held;
        changed.notify_all();
    };

    // Two requests take this user's two places (one in PAM, one waiting for
    // its turn at the authority); a third waits for a place.
    std::future<AdminAuthorizationAnswer> first = ask(20);
    {
        std::unique_lock lock(mutex);
        // The first request must be inside PAM before the second is sent, so that it is clear
        // which of them is held there.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return checking == 1; }));
    }
    std::future<AdminAuthorizationAnswer> second = ask(20);
    // The second request has its place but does not reach PAM, as attempts of one requester take
    // turns. The number of checks would stay at 1, so the places are counted instead.
    ASSERT_TRUE(test::eventually([&] { return server.connections() == 2; }));
    std::future<AdminAuthorizationAnswer> third = ask(20);
    ASSERT_TRUE(test::eventually([&] { return server.openConnections() == 1; }));
    // No answer within 300 ms of real time shows that the third request is kept, neither served
    // nor turned away.
    EXPECT_EQ(third.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

    // Its turn comes when a place is given back.
    release(false);
    for (auto* answer : {&first, &second, &third}) {
        EXPECT_EQ(answer->get().kind, AdminAuthorizationAnswer::Kind::granted);
    }

    // Held again: a request that waits longer than the authority lets it
    // hears busy, asks again while its own time lasts, and then says so.
    ASSERT_TRUE(test::eventually([&] { return server.connections() == 0 && server.openConnections() == 0; }));
    release(true);
    first = ask(20);
    second = ask(20);
    ASSERT_TRUE(test::eventually([&] { return server.connections() == 2; }));
    // Its 1.5 s are far shorter than the 20 s of the other two, so it runs out of time while both
    // places are still held.
    std::future<AdminAuthorizationAnswer> late = ask(1.5);
    ASSERT_TRUE(test::eventually([&] {
        // Moves the clock by a whole waiting time at each look. Wherever the late request is on
        // its way, one of the steps after it has started to wait will end that wait.
        clock->advance(AuthorityServer::placeWaitSeconds);
        return server.refusals()["busy"] >= 1;
    }));
    const AdminAuthorizationAnswer busy = late.get();
    EXPECT_EQ(busy.kind, AdminAuthorizationAnswer::Kind::unavailable);
    // A socket that nobody listens on gives unavailable as well, so this flag is what tells a busy
    // authority from an absent one.
    EXPECT_TRUE(busy.authorityBusy);
    EXPECT_FALSE(busy.externalForm);
    // Has to come before the two get() calls, since both requests are held until the checks may
    // end.
    release(false);
    EXPECT_EQ(first.get().kind, AdminAuthorizationAnswer::Kind::granted);
    EXPECT_EQ(second.get().kind, AdminAuthorizationAnswer::Kind::granted);
    server.stop();
}

TEST(AuthorityServerTest, OnlyTheUserAtTheConsoleIsServed) {
    if (!test::runningAsRoot()) {
        GTEST_SKIP() << "peers of two accounts need root";
    }
    test::TempDir dir("mc");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    AuthorityWorld world;
    std::mutex mutex;
    // The uid that the server is told is at the console. The test changes it while the server is
    // running, so the callback and the test both take the mutex.
    std::optional<std::uint32_t> console = test::kNobodyUid;
    const std::string socket = dir.file("a.sock");
    AuthorityServer server(
        socket, std::make_shared<LocalAuthority>(world.seams(), std::make_shared<AuthorityGrants>()),
        [&]() -> std::optional<std::uint32_t> {
            const std::lock_guard lock(mutex);
            return console;
        });
    server.start();
    const std::string request = AuthorityProtocol::encodeAuthorize(kRight, "ada", "s3cret") + "\n";
    const std::string notConsole =
        R"({"error":{"code":"forbidden","message":"only the user at the console may ask for an )"
        R"(authorization"},"ok":false,"v":1})"
        "\n";

    // Root is not at the console: each of its silent connections is told so
    // and closed at once, before it takes a place.
    std::vector<int> silent;
    for (int i = 0; i < 10; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        silent.push_back(fd);
    }
    for (const int fd : silent) {
        std::string answer;
        char buffer[512];
        ssize_t n = 0;
        // The client has sent nothing, so reading a full answer here shows that the refusal does
        // not wait for a request.
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(answer, notConsole);
        ::close(fd);
    }
    EXPECT_EQ(server.refusals()["peer refused"], 10);
    // The refused connections did not get as far as the authority's check of a password.
    EXPECT_TRUE(world.pamCalls.empty());

    // The user at the console is served; the same user is refused once
    // somebody else is at the console, or nobody.
    struct Case {
        const char* name;
        std::optional<std::uint32_t> console;
        std::string answer;  // "granted" for a form
    };
    // The same account asks with the same valid request in each case and just the console changes,
    // so the difference in the answers comes from there. Nobody at the console is refused as well,
    // with a message of its own.
    const Case cases[] = {
        {"at the console", test::kNobodyUid, "granted"},
        {"another user at the console", 4242, notConsole},
        {"nobody at the console", std::nullopt,
         R"({"error":{"code":"forbidden","message":"nobody is at the console"},"ok":false,"v":1})"
         "\n"},
    };
    for (const Case& c : cases) {
        {
            const std::lock_guard lock(mutex);
            console = c.console;
        }
        const std::string expected = c.answer;
        const int status = test::runAsUnprivileged([&] {
            const std::string answer = exchangeWith(socket, request);
            if (expected == "granted") {
                return answer.find("\"ok\":true") != std::string::npos ? 0 : 1;
            }
            return answer == expected ? 0 : 1;
        });
        EXPECT_EQ(status, 0) << c.name;
    }
    server.stop();
}

// ---------------------------------------------------------------------------
// Real accounts and real PAM, in a private mount namespace

std::string shellOutput(const std::string& command) {
    // Stays empty if the command cannot be started, which looks the same as a command that prints
    // nothing. The exit status is not passed on, so callers must judge the text.
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        out += buffer;
    }
    ::pclose(pipe);
    // Drops the line ends, so that a hash can go into the middle of a shadow line.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

// An account for the private /etc. With uid 0 it is a second name for root: it then uses group 0
// and gets no group line of its own.
struct ThrowawayAccount {
    std::string name;
    std::uint32_t uid;
    std::string password;
    bool administrator;
};

// In a forked child only: a private mount namespace with a private copy of
// the whole of /etc (test::privateEtc(): no account change on the machine
// can take it away), whose passwd, shadow and group add the accounts (each
// with a group of its own; administrators also in the administrators'
// group, made when the machine has none), and whose pam.d holds the
// approval right's service. Nothing outside the namespace changes, and it
// ends with the child. Throws when the namespace was made but not the
// accounts.
bool enterPrivateAccounts(const std::vector<ThrowawayAccount>& accounts) {
    // A new mount namespace may still share mount events with the old one. Making the whole tree
    // private stops that, so it must come before anything is mounted. A failure leaves errno for
    // the caller to print.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    if (const std::string error = test::privateEtc(); !error.empty()) {
        throw std::runtime_error(error);
    }
    std::string passwd = test::readFile("/etc/passwd");
    std::string shadow = test::readFile("/etc/shadow");
    std::string group = test::readFile("/etc/group");
    std::vector<std::string> groupLines;
    std::istringstream lines(group);
    for (std::string line; std::getline(lines, line);) {
        groupLines.push_back(line);
    }
    // The index of the administrators' group, where the size of the list means not found yet. The
    // inner loop stops at the first match, so sudo is preferred to wheel and wheel to admin.
    std::size_t admin = groupLines.size();
    for (const char* name : {"sudo", "wheel", "admin"}) {
        for (std::size_t i = 0; i < groupLines.size() && admin == groupLines.size(); ++i) {
            if (groupLines[i].rfind(std::string(name) + ":", 0) == 0) {
                admin = i;
            }
        }
    }
    if (admin == groupLines.size()) {
        // admin still holds the old size of the list, which is the index of the line added here,
        // so it needs no change.
        groupLines.push_back("sudo:x:64999:");
    }
    for (const ThrowawayAccount& account : accounts) {
        // The password stands in single quotes for the shell, so it must not contain one itself.
        const std::string hash = shellOutput("openssl passwd -6 -salt mnt" + std::to_string(account.uid) +
                                             " '" + account.password + "'");
        // A SHA-512 hash in crypt form begins with $6$. Anything else, such as no output from a
        // failed command, is not fit for the shadow file.
        if (hash.rfind("$6$", 0) != 0) {
            return false;
        }
        const std::uint32_t gid = account.uid == 0 ? 0 : account.uid;
        passwd += account.name + ":x:" + std::to_string(account.uid) + ":" + std::to_string(gid) +
                  "::/nonexistent:/usr/sbin/nologin\n";
        // The password counts as changed on day 19000 after 1 January 1970 and stays valid for
        // 99999 days, so PAM does not see it as expired.
        shadow += account.name + ":" + hash + ":19000:0:99999:7:::\n";
        if (account.uid != 0) {
            groupLines.push_back(account.name + ":x:" + std::to_string(gid) + ":");
        }
        if (account.administrator) {
            // Taken after the account's own group was added: that may move the lines in memory,
            // and an older reference would dangle.
            std::string& line = groupLines[admin];
            // Members are separated by commas. A line that ends in a colon has none yet and takes
            // the name as it is; otherwise a comma goes first.
            line += (line.back() == ':' ? "" : ",") + account.name;
        }
    }
    group.clear();
    for (const std::string& line : groupLines) {
        group += line + "\n";
    }
    // The files are written when all accounts are complete, so a hash that fails above leaves the
    // copied ones as they were.
    test::writeFile("/etc/passwd", passwd, 0644);
    test::writeFile("/etc/shadow", shadow, 0640);
    test::writeFile("/etc/group", group, 0644);
    // Installs the packaged service file under the name of the right, because that is the service
    // name the authority gives to PAM.
    test::writeFile(std::string("/etc/pam.d/") + kRight,
                    test::readFile(std::string(MARNOW_SOURCE_DIR) + "/packaging/pam.d/" + kRight), 0644);
    return true;
}

TEST(LocalAuthorityTest, RealAccountsThroughPAM) {
    if (!test::runningAsRoot()) {
        GTEST_SKIP() << "private accounts need root and a mount namespace";
    }
    if (shellOutput("command -v openssl").empty()) {
        GTEST_SKIP() << "openssl is not installed";
    }
    test::RootOwnedScratch scratch;
    const std::string rights = scratch.file("authorization");
    ASSERT_TRUE(SecurityAdminRight::install(kRight, SystemRightWriter(rights)));
    // Keeps the uids of test runs apart by process id, in steps of three: process 4007 gets 61000
    // + 7 * 3 = 61021 and uses 61021 and 61022. The highest uid possible is 63998, below the 64999
    // of a group that may be added.
    const std::uint32_t base = 61000 + static_cast<std::uint32_t>(::getpid() % 1000) * 3;
    const std::string suffix = std::to_string(::getpid());
    const ThrowawayAccount admin{"mnadm" + suffix, base, "Adm1n-pass", true};
    const ThrowawayAccount plain{"mnusr" + suffix, base + 1, "Us3r-pass", false};
    // In the administrators' group and with a right password, so its refusal can come from uid 0
    // alone.
    const ThrowawayAccount rootAlias{"mnrt" + suffix, 0, "R00t-pass", true};

    const int status = test::runInChild([&]() -> int {
        try {
            if (!enterPrivateAccounts({admin, plain, rootAlias})) {
                std::cerr << "no private accounts: " << std::strerror(errno) << "\n";
                // 77 tells the parent to skip the test, as the machine offers no private accounts;
                // 1 stands for a real failure.
                return 77;
            }
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            return 1;
        }
        double grantClock = 0;
        const auto grants = std::make_shared<AuthorityGrants>([&] { return grantClock; });
        LocalAuthority::Seams seams =
            LocalAuthority::systemSeams(std::make_shared<SystemRightReader>(rights));
        // The other seams are those of the real system. Just the sleep is left out, so the
        // refusals below do not hold the test up.
        seams.sleep = [](double) {};
        LocalAuthority authority(seams, grants);
        const SecurityAdminAuthorizer authorizer(std::make_shared<SystemAuthorizationServices>(grants));
        int failures = 0;
        // gtest expectations made in the child would not reach the parent, so failures are printed
        // and counted, and the exit status carries the result.
        const auto expect = [&](bool ok, const char* what) {
            if (!ok) {
                std::cerr << "failed: " << what << "\n";
                ++failures;
            }
        };
        std::optional<LocalAuthority::Granted> granted = attempt(authority, admin.name, admin.password, 5);
        expect(granted.has_value(), "the administrator is granted");
        if (granted) {
            expect(authorizer.isAuthorized(granted->externalForm, kRight), "the form holds the right");
            expect(!authorizer.isAuthorized(granted->externalForm, kRight), "a second check is refused");
        }
        granted = attempt(authority, admin.name, admin.password, 5);
        grantClock += 30;
        // The form is exactly 30 s old here, which is its whole lifetime, so it must be refused
        // although it was never used.
        expect(granted && !authorizer.isAuthorized(granted->externalForm, kRight), "refused after 30 s");
        expect(!attempt(authority, admin.name, "wrong", 5), "a wrong password is refused");
        expect(!attempt(authority, plain.name, plain.password, 5), "a user outside the group is refused");
        expect(!attempt(authority, rootAlias.name, rootAlias.password, 5), "root is refused");
        // Comes after three refusals of the same requester, to show that they delay the
        // administrator but do not lock the account.
        expect(attempt(authority, admin.name, admin.password, 5).has_value(), "granted again");
        return failures == 0 ? 0 : 1;
    });
    if (status == 77) {
        GTEST_SKIP() << "no mount namespace here";
    }
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace marnow
