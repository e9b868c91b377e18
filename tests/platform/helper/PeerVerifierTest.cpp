#include "MarnowPlatform/helper/PeerVerifier.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MarnowPlatform/linux/PeerToken.hpp"
#include "core/Product.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

const std::string kNotInstalled =
    "its program is not an installed one (named as a program of this product, changeable by root alone, and "
    "still the file at its path)";

const std::string kBundleId(Product::bundleId);
const std::string kTeam(Product::teamId);

// ---- The verifier against scripted operations ----

struct ScriptedOps final : PeerCodeOps {
    std::vector<std::optional<std::string>> tokens;  // answers of auditToken, in order
    std::optional<std::uint32_t> uid = 501;
    std::map<std::string, bool> satisfied;  // requirement text -> answer
    std::optional<std::string> team = kTeam;
    std::optional<std::string> path = "/Applications/Marnow.app/Contents/MacOS/marnowd";
    mutable std::size_t tokenReads = 0;
    mutable std::vector<std::string> asked;  // requirement texts, in order

    std::optional<std::string> auditToken(int) const override {
        const std::size_t index = tokenReads++;
        return index < tokens.size() ? tokens[index] : tokens.back();
    }
    std::optional<std::uint32_t> peerUid(int) const override { return uid; }
    bool satisfies(const std::string&, const std::string& requirement) const override {
        asked.push_back(requirement);
        const auto found = satisfied.find(requirement);
        return found != satisfied.end() && found->second;
    }
    std::optional<std::string> teamIdentifier(const std::string&) const override { return team; }
    std::optional<std::string> executablePath(const std::string&) const override { return path; }
};

HelperPeerPolicy bundlePolicy(const std::string& folder) {
    HelperPeerPolicy policy;
    policy.teamId = kTeam;
    policy.bundleId = kBundleId;
    policy.macOSDirectory = folder;
    policy.appExecutableName = "Marnow";
    policy.agentExecutableName = "marnowd";
    policy.ctlExecutableName = "marnowctl";
    return policy;
}

TEST(SecurityPeerVerifier, GathersTheFactsOfTheFirstSatisfiedIdentifier) {
    const std::string token(32, 'T');
    const HelperPeerPolicy policy = bundlePolicy("/Applications/Marnow.app/Contents/MacOS");
    const std::string appRequirement = policy.requirement(kBundleId);
    const std::string ctlRequirement = policy.requirement(kBundleId + ".ctl");

    struct Case {
        std::string name;
        std::vector<std::optional<std::string>> tokens;
        std::optional<std::uint32_t> uid;
        std::map<std::string, bool> satisfied;
        std::optional<HelperPeerIdentity> expected;
        std::vector<std::string> asked;
    };
    const HelperPeerIdentity unsigned_{false, std::nullopt, std::nullopt, std::nullopt, 501, token};
    const std::vector<Case> cases{
        {"no token", {std::nullopt}, 501, {}, std::nullopt, {}},
        {"no uid", {token}, std::nullopt, {{appRequirement, true}}, std::nullopt, {}},
        {"bundle identifier",
         {token},
         501,
         {{appRequirement, true}, {ctlRequirement, true}},
         HelperPeerIdentity{true, kBundleId, kTeam, "/Applications/Marnow.app/Contents/MacOS/marnowd", 501,
                            token},
         {appRequirement}},
        {"control tool identifier",
         {token},
         501,
         {{ctlRequirement, true}},
         HelperPeerIdentity{true, kBundleId + ".ctl", kTeam,
                            "/Applications/Marnow.app/Contents/MacOS/marnowd", 501, token},
         {appRequirement, ctlRequirement}},
        {"unsigned or another team", {token}, 501, {}, unsigned_, {appRequirement, ctlRequirement}},
        {"token changed before the second read",
         {token, std::string(32, 'U')},
         501,
         {{appRequirement, true}},
         std::nullopt,
         {appRequirement}},
        {"token gone at the second read",
         {token, std::nullopt},
         501,
         {{appRequirement, true}},
         std::nullopt,
         {appRequirement}},
    };
    for (const auto& c : cases) {
        auto ops = std::make_shared<ScriptedOps>();
        ops->tokens = c.tokens;
        ops->uid = c.uid;
        ops->satisfied = c.satisfied;
        const SecurityPeerVerifier verifier(policy, ops);
        EXPECT_EQ(verifier.identify(3), c.expected) << c.name;
        EXPECT_EQ(ops->asked, c.asked) << c.name;
    }
}

TEST(SystemPeerCodeOps, TokensOfTheWrongSizeEstablishNothing) {
    const SystemPeerCodeOps ops;
    const std::string requirement = bundlePolicy("/x").requirement(kBundleId);
    for (const std::size_t size : {0UL, 31UL, 33UL}) {
        const std::string token(size, '\0');
        EXPECT_FALSE(ops.satisfies(token, requirement)) << size;
        EXPECT_EQ(ops.teamIdentifier(token), std::nullopt) << size;
        EXPECT_EQ(ops.executablePath(token), std::nullopt) << size;
    }
}

TEST(SystemPeerCodeOps, ADescriptorThatIsNoConnectedSocketHasNoPeer) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const int unconnected = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const SystemPeerCodeOps ops;
    for (const int fd : {ends[0], unconnected, -1}) {
        EXPECT_EQ(ops.auditToken(fd), std::nullopt) << fd;
        EXPECT_EQ(ops.peerUid(fd), std::nullopt) << fd;
    }
    const SecurityPeerVerifier verifier(bundlePolicy("/x"), std::make_shared<SystemPeerCodeOps>());
    EXPECT_EQ(verifier.identify(ends[0]), std::nullopt);
    ::close(ends[0]);
    ::close(ends[1]);
    ::close(unconnected);
}

// ---- The Linux operations, as root, on real sockets ----

std::optional<std::string> linkText(const std::string& path) {
    std::string buffer(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n <= 0) {
        return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

// A process that connects to a socket and then executes a program with the
// connection still open: the peer the kernel records is that process, and
// what it executes is the program.
class PeerProcess {
  public:
    PeerProcess(const std::string& socketPath, const std::string& program,
                const std::vector<std::string>& args, std::optional<uid_t> uid = std::nullopt,
                int stdinFd = -1) {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (uid && (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0 ||
                        ::setresuid(*uid, *uid, *uid) != 0)) {
                ::_exit(97);
            }
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::_exit(96);
            }
            if (stdinFd >= 0) {
                ::dup2(stdinFd, 0);
            }
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const auto& arg : args) {
                argv.push_back(const_cast<char*>(arg.c_str()));
            }
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(95);
        }
    }
    ~PeerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }

    // Waits until the process runs `program` (its exec is done).
    bool runs(const std::string& program) const {
        return test::eventually([&] {
            const auto link = linkText("/proc/" + std::to_string(pid_) + "/exe");
            return link && (*link == program || *link == program + " (deleted)");
        });
    }

  private:
    pid_t pid_ = -1;
};

class LinuxPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::runningAsRoot()) {
            GTEST_SKIP() << "identities by installation need root-owned copies of a program";
        }
        scratch_ = std::make_unique<test::RootOwnedScratch>();
        bundle_ = scratch_->file("Marnow.app");
        macOS_ = bundle_ + "/Contents/MacOS";
        for (const auto& folder : {bundle_, bundle_ + "/Contents", macOS_}) {
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        }
        socketPath_ = scratch_->file("peer.sock");
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath_.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::chmod(socketPath_.c_str(), 0777), 0);
        ASSERT_EQ(::listen(listener_, 8), 0);
    }
    void TearDown() override {
        if (listener_ >= 0) {
            ::close(listener_);
        }
    }

    // A root-owned 0755 copy of `source` at `path`.
    static void install(const std::string& path, const std::string& source = "/bin/sleep") {
        test::writeFile(path, test::readFile(source), 0755);
    }

    struct Seen {
        std::optional<HelperPeerIdentity> identity;
        std::optional<HelperRole> role;
        std::string reason;
    };

    // Runs `program` as a peer (as `uid` when given) and identifies it under
    // `policy`.
    Seen identify(const std::string& program, const HelperPeerPolicy& policy,
                  std::optional<uid_t> uid = std::nullopt) {
        PeerProcess peer(socketPath_, program, {"30"}, uid);
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(peer.runs(program)) << program;
        const SecurityPeerVerifier verifier(policy, std::make_shared<SystemPeerCodeOps>());
        Seen seen;
        seen.identity = verifier.identify(fd);
        if (seen.identity) {
            std::tie(seen.role, seen.reason) = policy.role(*seen.identity);
        }
        ::close(fd);
        return seen;
    }

    std::unique_ptr<test::RootOwnedScratch> scratch_;
    std::string bundle_;
    std::string macOS_;
    std::string socketPath_;
    int listener_ = -1;
};

TEST_F(LinuxPeerTest, ARootOwnedCopyNamedMarnowdInThePolicyFolderIsTheAgent) {
    const std::string daemon = macOS_ + "/marnowd";
    install(daemon);
    const Seen seen = identify(daemon, bundlePolicy(macOS_));
    ASSERT_TRUE(seen.identity);
    EXPECT_EQ(seen.role, HelperRole::agent);
    EXPECT_EQ(seen.reason, "agent");
    EXPECT_TRUE(seen.identity->satisfiesTeamRequirement);
    EXPECT_EQ(seen.identity->signingIdentifier, kBundleId);
    EXPECT_EQ(seen.identity->teamIdentifier, kTeam);
    EXPECT_EQ(seen.identity->executablePath, daemon);
    EXPECT_EQ(seen.identity->uid, 0U);
    ASSERT_TRUE(seen.identity->auditToken);
    EXPECT_EQ(seen.identity->auditToken->size(), 32U);
}

TEST_F(LinuxPeerTest, TheAppAndTheControlToolOfTheBundleGetTheirRoles) {
    install(macOS_ + "/Marnow");
    install(macOS_ + "/marnowctl");
    EXPECT_EQ(identify(macOS_ + "/Marnow", bundlePolicy(macOS_)).role, HelperRole::app);
    const Seen ctl = identify(macOS_ + "/marnowctl", bundlePolicy(macOS_));
    EXPECT_EQ(ctl.role, HelperRole::ctl);
    ASSERT_TRUE(ctl.identity);
    EXPECT_EQ(ctl.identity->signingIdentifier, kBundleId + ".ctl");
}

TEST_F(LinuxPeerTest, CopiesThatOthersCouldChangeOrThatAreMisnamedFailTheTeamRequirement) {
    const std::string daemon = macOS_ + "/marnowd";
    const std::string refusal = kNotInstalled;

    install(daemon);
    ASSERT_EQ(::chown(daemon.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
    Seen seen = identify(daemon, bundlePolicy(macOS_));
    ASSERT_TRUE(seen.identity) << "an unsigned peer still gets an identity";
    EXPECT_EQ(seen.reason, refusal) << "the copy owned by 65534";
    EXPECT_EQ(seen.identity->signingIdentifier, std::nullopt);
    EXPECT_EQ(seen.identity->teamIdentifier, std::nullopt);
    EXPECT_EQ(seen.identity->executablePath, std::nullopt);

    ASSERT_EQ(::chown(daemon.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(macOS_.c_str(), 0775), 0);
    EXPECT_EQ(identify(daemon, bundlePolicy(macOS_)).reason, refusal) << "under a 0775 folder";
    ASSERT_EQ(::chmod(macOS_.c_str(), 0755), 0);

    install(macOS_ + "/marnowd2");
    EXPECT_EQ(identify(macOS_ + "/marnowd2", bundlePolicy(macOS_)).reason, refusal) << "renamed";

    EXPECT_EQ(identify(daemon, bundlePolicy(macOS_)).role, HelperRole::agent) << "restored";
}

TEST_F(LinuxPeerTest, AGenuineCopyInAnotherFolderMatchesNoRole) {
    const std::string elsewhere = scratch_->file("elsewhere");
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    install(elsewhere + "/marnowd");
    const Seen seen = identify(elsewhere + "/marnowd", bundlePolicy(macOS_));
    ASSERT_TRUE(seen.identity);
    EXPECT_TRUE(seen.identity->satisfiesTeamRequirement);
    EXPECT_EQ(seen.role, std::nullopt);
    EXPECT_EQ(seen.reason, "identifier and path match no role of this bundle");
}

TEST_F(LinuxPeerTest, APeerOfAnotherUserIsNotTheConsoleUser) {
    install(macOS_ + "/marnowd");
    HelperPeerPolicy policy = bundlePolicy(macOS_);
    policy.expectedUid = 4242;
    const Seen seen = identify(macOS_ + "/marnowd", policy, test::kNobodyUid);
    ASSERT_TRUE(seen.identity);
    EXPECT_EQ(seen.identity->uid, test::kNobodyUid);
    EXPECT_EQ(seen.reason, "uid 65534 is not the console user");
}

TEST_F(LinuxPeerTest, AnExecOrARemovedExecutableEndsTheToken) {
    // A shell copy that waits for a line, then executes sleep.
    const std::string shell = macOS_ + "/marnowd";
    install(shell, "/bin/sh");
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    PeerProcess peer(socketPath_, shell, {"-c", "read line; exec /bin/sleep 30"}, std::nullopt, ends[0]);
    ::close(ends[0]);
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(peer.runs(shell));
    const auto token = PeerToken::read(fd);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->pid, peer.pid());
    EXPECT_EQ(PeerToken::executablePath(*token), shell);
    const SystemPeerCodeOps ops;
    const std::string requirement = bundlePolicy(macOS_).requirement(kBundleId);
    EXPECT_TRUE(ops.satisfies(token->bytes(), requirement));

    ASSERT_EQ(::write(ends[1], "go\n", 3), 3);
    ::close(ends[1]);
    char* sleepPath = ::realpath("/bin/sleep", nullptr);
    ASSERT_NE(sleepPath, nullptr);
    const std::string sleep(sleepPath);
    std::free(sleepPath);
    ASSERT_TRUE(peer.runs(sleep));
    EXPECT_EQ(PeerToken::executablePath(*token), std::nullopt);
    EXPECT_FALSE(ops.satisfies(token->bytes(), requirement));
    EXPECT_NE(PeerToken::read(fd), token) << "the second read sees the exec";
    ::close(fd);

    // Removed while it runs: the running file is no longer at its path.
    install(macOS_ + "/Marnow");
    PeerProcess app(socketPath_, macOS_ + "/Marnow", {"30"});
    const int appFd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_TRUE(app.runs(macOS_ + "/Marnow"));
    const auto appToken = PeerToken::read(appFd);
    ASSERT_TRUE(appToken);
    ASSERT_EQ(::unlink((macOS_ + "/Marnow").c_str()), 0);
    install(macOS_ + "/Marnow");  // a new file at the same path
    EXPECT_EQ(PeerToken::executablePath(*appToken), std::nullopt);
    ::close(appFd);
}

TEST_F(LinuxPeerTest, TheDaemonsAppCheckAdmitsOnlyTheAppOfItsBundle) {
    for (const char* name : {"Marnow", "marnowd", "marnowctl"}) {
        install(macOS_ + "/" + name);
    }
    const std::string elsewhere = scratch_->file("Other.app/Contents/MacOS");
    ASSERT_EQ(::mkdir(scratch_->file("Other.app").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(scratch_->file("Other.app/Contents").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    install(elsewhere + "/Marnow");

    const auto check = SecurityPeerVerifier::signedAppPeerCheck(bundle_);
    const auto noBundle = SecurityPeerVerifier::signedAppPeerCheck(std::nullopt);
    const std::vector<std::pair<std::string, bool>> cases{{macOS_ + "/Marnow", true},
                                                          {macOS_ + "/marnowd", false},
                                                          {macOS_ + "/marnowctl", false},
                                                          {elsewhere + "/Marnow", false}};
    for (const auto& [program, admitted] : cases) {
        PeerProcess peer(socketPath_, program, {"30"});
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_TRUE(peer.runs(program));
        EXPECT_EQ(check(fd), admitted) << program;
        EXPECT_FALSE(noBundle(fd)) << program;
        ::close(fd);
    }
}

TEST(PeerToken, BytesRoundTripAndOnlyThirtyTwoBytesDecode) {
    const PeerToken token{4242, 501, 123456789, 0x803, 987654321};
    EXPECT_EQ(token.bytes().size(), 32U);
    EXPECT_EQ(PeerToken::fromBytes(token.bytes()), token);
    EXPECT_EQ(PeerToken::fromBytes(token.bytes().substr(1)), std::nullopt);
    EXPECT_EQ(PeerToken::fromBytes(token.bytes() + "x"), std::nullopt);
}

}  // namespace
}  // namespace marnow
