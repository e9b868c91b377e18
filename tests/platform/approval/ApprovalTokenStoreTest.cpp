#include "MarnowPlatform/approval/ApprovalTokenStore.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>

#include "MarnowPlatform/approval/Ed25519ApprovalChecker.hpp"
#include "MarnowPlatform/fs/LockFile.hpp"
#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/process/BoundedRun.hpp"
#include "core/crypto/Hex.hpp"
#include "core/json/JSON.hpp"
#include "core/ledger/LedgerError.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "tests/platform/approval/TestEd25519Key.hpp"
#include "tests/platform/fs/FaultInjectingFileEnv.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using test::FaultInjectingFileEnv;
using test::FileOp;

constexpr std::int64_t kNow = 1700000000;
const std::string kLabel = "com.example.backup";
const std::string kJobBytes = "{\"label\":\"com.example.backup\"}\n";
const std::string kSha = LedgerHash::sha256Hex(kJobBytes);

std::string errorText(int error) {
    return std::strerror(error);
}

ApprovalStoreError storeError(const std::function<void()>& body) {
    try {
        body();
    } catch (const ApprovalStoreError& e) {
        return e;
    }
    ADD_FAILURE() << "no ApprovalStoreError";
    return ApprovalStoreError::unreadable("(none)");
}

class ApprovalTokenStoreTest : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::create_directory(tokenDir_); }

    ApprovalToken token(const std::string& nonce, const std::string& label = kLabel,
                        const std::string& sha = kSha) const {
        ApprovalToken t{label, sha, kNow - 5, kNow + 600, nonce, "run-1", "LOW", {"claude", "glm"}, ""};
        t.signature = key_.sign(ApprovalTokens::canonical(t));
        return t;
    }
    // Leaves a token file where the approver would.
    void leave(const ApprovalToken& t) const {
        test::writeFile(ApprovalTokenStore::tokenPath(tokenDir_, t.label, t.sha256),
                        ApprovalTokens::fileBytes(t));
    }
    std::string usedText() const { return test::readFile(store_.usedPath()); }

    test::TempDir support_{"approval-store"};
    std::string tokenDir_ = support_.file("approval-tokens");
    test::TestEd25519Key key_;
    Ed25519ApprovalChecker checker_ = *Ed25519ApprovalChecker::fromPublicKey(key_.publicKey());
    ApprovalTokenStore store_{tokenDir_, support_.path()};
};

TEST_F(ApprovalTokenStoreTest, PathsAndTokenFileNames) {
    EXPECT_EQ(store_.usedPath(), support_.path() + "/approval-used.json");
    EXPECT_EQ(store_.lockPath(), support_.path() + "/approval-used.lock");
    EXPECT_EQ(ApprovalTokenStore("t", "/s/").usedPath(), "/s//approval-used.json");  // plain concatenation

    const std::string path = ApprovalTokenStore::tokenPath("/tokens", "com.example.a", kSha);
    EXPECT_EQ(path, "/tokens/" + LedgerHash::sha256Hex("com.example.a").substr(0, 16) + "." + kSha + ".json");
    EXPECT_NE(path, ApprovalTokenStore::tokenPath("/tokens", "com.example.A", kSha));
    EXPECT_TRUE(ApprovalTokenStore::isTokenFileName(lastComponent(path)));
}

TEST_F(ApprovalTokenStoreTest, AValidTokenIsHonouredOnce) {
    leave(token("nonce-1"));
    EXPECT_EQ(store_.consumeIfValid(kLabel, kSha, kNow, checker_), ApprovalTokenDecision::valid("nonce-1"));
    EXPECT_EQ(usedText(), R"(["nonce-1"])");
    struct stat info {};
    ASSERT_EQ(::stat(store_.usedPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_EQ(store_.consumeIfValid(kLabel, kSha, kNow, checker_),
              ApprovalTokenDecision::refused("the token was already used"));
    EXPECT_EQ(usedText(), R"(["nonce-1"])");
    // The token file itself is left as the approver wrote it.
    EXPECT_EQ(test::readFile(ApprovalTokenStore::tokenPath(tokenDir_, kLabel, kSha)),
              ApprovalTokens::fileBytes(token("nonce-1")));
}

TEST_F(ApprovalTokenStoreTest, RefusalsWriteNothing) {
    ApprovalToken forged = token("nonce-f");
    forged.signature[10] ^= 0x20;
    leave(forged);
    EXPECT_EQ(store_.consumeIfValid(kLabel, kSha, kNow, checker_),
              ApprovalTokenDecision::refused("the token's signature does not verify"));
    EXPECT_EQ(store_.consumeIfValid(kLabel, kSha, kNow + 600, checker_),
              ApprovalTokenDecision::refused("the token expired"));

    test::writeFile(ApprovalTokenStore::tokenPath(tokenDir_, kLabel, kSha), "{\"label\":");
    EXPECT_EQ(store_.consumeIfValid(kLabel, kSha, kNow, checker_),
              ApprovalTokenDecision::refused("the token file is malformed"));
    EXPECT_FALSE(test::exists(store_.usedPath()));
}

TEST_F(ApprovalTokenStoreTest, TheListKeepsOldEntriesSortedAndAppendsTheNewOne) {
    test::writeFile(store_.usedPath(), R"(["zeta","mu","alpha","mu"])");
    EXPECT_EQ(store_.usedNonces(), (std::set<std::string>{"alpha", "mu", "zeta"}));

    leave(token("aardvark"));  // sorts before every entry, still goes last
    EXPECT_TRUE(store_.consumeIfValid(kLabel, kSha, kNow, checker_).isValid());
    EXPECT_EQ(usedText(), R"(["alpha","mu","zeta","aardvark"])");

    store_.consume("mu");  // already present: rewritten sorted, no second copy
    EXPECT_EQ(usedText(), R"(["aardvark","alpha","mu","zeta"])");
    store_.consume("new/one");
    EXPECT_EQ(usedText(), R"(["aardvark","alpha","mu","zeta","new/one"])");
}

TEST_F(ApprovalTokenStoreTest, ASpentListThatIsNoListStopsEverything) {
    leave(token("nonce-1"));
    const struct {
        const char* content;
        const char* message;
    } cases[] = {
        {R"({"nonce-1":true})", "approval-used.json is not a list"},
        {"42", "approval-used.json is not a list"},
        {R"(["a",1])", "approval-used.json is not a list"},
        {"[\"a\"", "approval-used.json is not a list"},
    };
    for (const auto& c : cases) {
        test::writeFile(store_.usedPath(), c.content);
        EXPECT_EQ(storeError([&] { store_.usedNonces(); }), ApprovalStoreError::unreadable(c.message));
        EXPECT_EQ(storeError([&] { store_.consumeIfValid(kLabel, kSha, kNow, checker_); }),
                  ApprovalStoreError::unreadable(c.message));
        EXPECT_EQ(storeError([&] { store_.consume("x"); }), ApprovalStoreError::unreadable(c.message));
        EXPECT_EQ(usedText(), c.content);
    }

    std::filesystem::remove(store_.usedPath());
    std::filesystem::create_directory(store_.usedPath());
    EXPECT_EQ(storeError([&] { store_.usedNonces(); }), ApprovalStoreError::unreadable("approval-used.json"));
    std::filesystem::remove(store_.usedPath());
    std::filesystem::create_symlink(support_.file("gone"), store_.usedPath());  // fails closed, not empty
    EXPECT_EQ(storeError([&] { store_.usedNonces(); }), ApprovalStoreError::unreadable("approval-used.json"));
}

TEST_F(ApprovalTokenStoreTest, ReadingATokenFile) {
    const std::string path = ApprovalTokenStore::tokenPath(tokenDir_, kLabel, kSha);
    const std::string notRegular = "not a regular file of at most 65536 bytes";

    EXPECT_EQ(storeError([&] { store_.read(kLabel, kSha); }), ApprovalStoreError::missing());
    const ApprovalTokenStore noFolder(support_.file("no-such-folder"), support_.path());
    EXPECT_EQ(storeError([&] { noFolder.read(kLabel, kSha); }), ApprovalStoreError::missing());

    test::writeFile(path, std::string(65536, ' '));
    EXPECT_EQ(store_.read(kLabel, kSha).size(), 65536u);
    test::writeFile(path, std::string(65537, ' '));
    EXPECT_EQ(storeError([&] { store_.read(kLabel, kSha); }), ApprovalStoreError::unreadable(notRegular));

    // A symbolic link is refused even when it points at a good token.
    std::filesystem::remove(path);
    const ApprovalToken good = token("nonce-1");
    test::writeFile(support_.file("elsewhere.json"), ApprovalTokens::fileBytes(good));
    std::filesystem::create_symlink(support_.file("elsewhere.json"), path);
    EXPECT_EQ(storeError([&] { store_.read(kLabel, kSha); }), ApprovalStoreError::unreadable(notRegular));
    EXPECT_EQ(storeError([&] { store_.consumeIfValid(kLabel, kSha, kNow, checker_); }),
              ApprovalStoreError::unreadable(notRegular));

    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_EQ(storeError([&] { store_.read(kLabel, kSha); }), ApprovalStoreError::unreadable(notRegular));
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(storeError([&] { store_.read(kLabel, kSha); }), ApprovalStoreError::unreadable(notRegular));
}

TEST_F(ApprovalTokenStoreTest, SystemFailuresAreReportedWithTheSystemsText) {
    leave(token("nonce-1"));
    FaultInjectingFileEnv env;
    const ApprovalTokenStore store(tokenDir_, support_.path(), env);

    env.failNext(FileOp::lstat, EACCES);  // inspecting the token path
    EXPECT_EQ(storeError([&] { store.read(kLabel, kSha); }),
              ApprovalStoreError::unreadable(errorText(EACCES)));
    env.failNext(FileOp::open, EMFILE);
    EXPECT_EQ(storeError([&] { store.read(kLabel, kSha); }),
              ApprovalStoreError::unreadable(errorText(EMFILE)));
    env.failNext(FileOp::read, EIO);
    EXPECT_EQ(storeError([&] { store.read(kLabel, kSha); }), ApprovalStoreError::unreadable(errorText(EIO)));

    // The lock: its file cannot be opened, or it cannot be locked.
    env.failNext(FileOp::open, EACCES);
    EXPECT_EQ(storeError([&] { store.consumeIfValid(kLabel, kSha, kNow, checker_); }),
              ApprovalStoreError::unreadable("cannot open the lock: " + errorText(EACCES)));
    env.failNext(FileOp::flock, ENOLCK);
    EXPECT_EQ(storeError([&] { store.consume("n"); }), ApprovalStoreError::unreadable(errorText(ENOLCK)));
    EXPECT_FALSE(test::exists(store.usedPath()));

    // Every error left the lock free.
    EXPECT_NO_THROW(LockFile::acquire(store.lockPath(), 0));
}

TEST_F(ApprovalTokenStoreTest, AFailedWriteKeepsTheOldListAndTheTokenUsable) {
    test::writeFile(store_.usedPath(), R"(["old"])");
    leave(token("nonce-1"));
    FaultInjectingFileEnv env;
    const ApprovalTokenStore store(tokenDir_, support_.path(), env);

    env.failNext(FileOp::rename, EROFS);
    const ApprovalStoreError error = storeError([&] { store.consumeIfValid(kLabel, kSha, kNow, checker_); });
    EXPECT_EQ(error.kind(), ApprovalStoreError::Kind::unreadable);
    EXPECT_EQ(error.message().rfind("cannot write approval-used.json: io(\"cannot replace " +
                                        store.usedPath() + ": " + errorText(EROFS) + "\")",
                                    0),
              0u)
        << error.message();
    EXPECT_EQ(usedText(), R"(["old"])");
    // No temporary file is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(support_.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }

    EXPECT_EQ(store.consumeIfValid(kLabel, kSha, kNow, checker_), ApprovalTokenDecision::valid("nonce-1"));
    EXPECT_EQ(usedText(), R"(["old","nonce-1"])");
}

TEST_F(ApprovalTokenStoreTest, TheStoreCreatesNoFolders) {
    const std::string missing = support_.file("not-there");
    const ApprovalTokenStore store(tokenDir_, missing);
    leave(token("nonce-1"));
    const auto expected = ApprovalStoreError::unreadable("cannot open the lock: " + errorText(ENOENT));
    EXPECT_EQ(storeError([&] { store.consumeIfValid(kLabel, kSha, kNow, checker_); }), expected);
    EXPECT_EQ(storeError([&] { store.consume("n"); }), expected);
    EXPECT_FALSE(test::exists(missing));
}

// Forks one process per token that waits at a barrier, then calls
// consumeIfValid; returns each one's exit status (0 valid, 1 refused as
// already used, 2 anything else).
std::vector<int> consumeAtOnce(const ApprovalTokenStore& store, const Ed25519ApprovalChecker& checker,
                               const std::vector<std::pair<std::string, std::string>>& labelsAndHashes) {
    int barrier[2];
    if (::pipe2(barrier, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2");
    }
    std::vector<pid_t> children;
    for (const auto& [label, sha] : labelsAndHashes) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(barrier[1]);
            char byte = 0;
            (void)::read(barrier[0], &byte, 1);  // returns when the parent closes its end
            int status = 2;
            try {
                const auto decision = store.consumeIfValid(label, sha, kNow, checker);
                status = decision.isValid() ? 0 : decision.reason() == ApprovalTokens::refusedUsed ? 1 : 2;
            } catch (...) {
            }
            ::_exit(status);
        }
        children.push_back(pid);
    }
    ::close(barrier[0]);
    ::close(barrier[1]);  // everyone starts now
    std::vector<int> statuses;
    for (const pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
    }
    return statuses;
}

TEST_F(ApprovalTokenStoreTest, ProcessesPresentingOneTokenAtOnceGetExactlyOneValid) {
    leave(token("the-one-nonce"));
    const std::vector<std::pair<std::string, std::string>> same(12, {kLabel, kSha});
    const std::vector<int> statuses = consumeAtOnce(store_, checker_, same);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 0), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 1), 11);
    EXPECT_EQ(usedText(), R"(["the-one-nonce"])");
}

TEST_F(ApprovalTokenStoreTest, ConcurrentSpendsOfDifferentTokensAreAllRecordedInOrder) {
    std::vector<std::pair<std::string, std::string>> jobs;
    std::set<std::string> nonces;
    for (int i = 0; i < 12; ++i) {
        const std::string label = "com.example.job" + std::to_string(i);
        const std::string sha = LedgerHash::sha256Hex(label);
        const std::string nonce = LedgerHash::sha256Hex("nonce " + std::to_string(i));  // random order
        leave(token(nonce, label, sha));
        jobs.emplace_back(label, sha);
        nonces.insert(nonce);
    }
    const std::vector<int> statuses = consumeAtOnce(store_, checker_, jobs);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 0), 12);

    // Nothing lost, nothing twice; every entry but the last was sorted by
    // the last write.
    std::vector<std::string> list;
    const JSONValue written = json::parse(usedText()).value();
    for (const JSONValue& v : written.asArray()) {
        list.push_back(v.asString());
    }
    EXPECT_EQ(std::set<std::string>(list.begin(), list.end()), nonces);
    EXPECT_EQ(list.size(), nonces.size());
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end() - 1));
}

TEST_F(ApprovalTokenStoreTest, ATokenSignedByTheOpensslCommandIsAccepted) {
    const std::string openssl = "/usr/bin/openssl";
    if (::access(openssl.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "the openssl command is not installed (scripts/install-deps.sh installs it)";
    }
    const auto run = [&](const std::vector<std::string>& arguments) {
        const BoundedRun result =
            runBounded(openssl, arguments, {{"PATH", "/usr/bin:/bin"}}, support_.path(), 60);
        EXPECT_EQ(result.status, 0) << result.output;
    };
    run({"genpkey", "-algorithm", "ED25519", "-out", "approver.pem"});
    run({"pkey", "-in", "approver.pem", "-pubout", "-outform", "DER", "-out", "approver.pub.der"});
    const std::string der = test::readFile(support_.file("approver.pub.der"));
    ASSERT_GE(der.size(), 32u);
    const auto checker = Ed25519ApprovalChecker::fromHex(hex::encode(der.substr(der.size() - 32)));
    ASSERT_TRUE(checker);

    ApprovalToken t{kLabel,    kSha,     kNow - 30,         kNow + 3600, "cli-nonce",
                    "run-cli", "MEDIUM", {"glm", "claude"}, ""};
    test::writeFile(support_.file("message.bin"), ApprovalTokens::canonical(t));
    run({"pkeyutl", "-sign", "-rawin", "-inkey", "approver.pem", "-in", "message.bin", "-out",
         "signature.bin"});
    t.signature = test::readFile(support_.file("signature.bin"));
    ASSERT_EQ(t.signature.size(), 64u);
    leave(t);

    EXPECT_EQ(store_.consumeIfValid(kLabel, kSha, kNow, *checker), ApprovalTokenDecision::valid("cli-nonce"));
    // The same file signed by another key does not verify.
    EXPECT_EQ(store_.consumeIfValid(kLabel, kSha, kNow, checker_),
              ApprovalTokenDecision::refused("the token's signature does not verify"));
}

TEST_F(ApprovalTokenStoreTest, TokensFromAnIndependentWriterAreJudgedAlike) {
    // Token files written by Python's json module with sorted keys and signed
    // by the openssl command with the secret key of RFC 8032's first test
    // vector (the fuzz seeds): the canonical text signed elsewhere must be
    // the one this side rebuilds, non-ASCII text and slashes included.
    const auto checker =
        *Ed25519ApprovalChecker::fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const std::string seeds = std::string(MARNOW_SOURCE_DIR) + "/fuzz/seeds/ApprovalTokenFuzz/";
    const struct {
        const char* file;
        const char* label;
        std::string expected;  // empty: valid
    } cases[] = {
        {"valid.json", "com.example.backup", ""},
        {"float-times.json", "com.example.backup", ""},  // minted_at written as 1.7e9
        {"extra-members.json", "team/nightly job \xC3\xA9", ""},
        {"bad-signature.json", "com.example.backup", "the token's signature does not verify"},
        {"window-too-long.json", "com.example.backup", "the token's validity window is not valid"},
    };
    for (const auto& c : cases) {
        const std::string bytes = test::readFile(seeds + c.file);
        test::writeFile(ApprovalTokenStore::tokenPath(tokenDir_, c.label, kSha), bytes);
        const auto decision = store_.consumeIfValid(c.label, kSha, 1700000000, checker);
        if (c.expected.empty()) {
            EXPECT_TRUE(decision.isValid()) << c.file << ": " << decision;
        } else {
            EXPECT_EQ(decision, ApprovalTokenDecision::refused(c.expected)) << c.file;
        }
        std::filesystem::remove(store_.usedPath());
    }
}

TEST_F(ApprovalTokenStoreTest, SweepRemovesOnlyMisnamedFilesAndLinks) {
    const std::string good = lastComponent(ApprovalTokenStore::tokenPath(tokenDir_, kLabel, kSha));
    const std::string hash16 = good.substr(0, 16);
    const std::string keep[] = {good, hash16 + "." + std::string(64, '0') + ".json"};
    const std::string removeFiles[] = {
        good + ".ABCD.tmp",
        hash16 + "." + std::string(64, 'A') + ".json",  // upper case
        hash16.substr(1) + "." + kSha + ".json",        // 15 digits
        hash16 + "." + kSha.substr(1) + ".json",        // 63 digits
        hash16 + "." + kSha + ".JSON",
        hash16 + "." + kSha + ".json.bak",
        ".hidden",
        "notes.txt",
    };
    for (const auto& name : keep) {
        test::writeFile(tokenDir_ + "/" + name, "{}");
    }
    for (const auto& name : removeFiles) {
        test::writeFile(tokenDir_ + "/" + name, "x");
    }
    std::filesystem::create_symlink("/nonexistent", tokenDir_ + "/dangling-link");
    std::filesystem::create_directory(tokenDir_ + "/sub.folder");
    ASSERT_EQ(::mkfifo((tokenDir_ + "/a.fifo").c_str(), 0600), 0);

    EXPECT_EQ(store_.sweepOrphanedTokens(), std::size(removeFiles) + 1);
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(tokenDir_)) {
        left.insert(entry.path().filename().string());
    }
    EXPECT_EQ(left, (std::set<std::string>{keep[0], keep[1], "sub.folder", "a.fifo"}));

    EXPECT_EQ(ApprovalTokenStore(support_.file("none"), support_.path()).sweepOrphanedTokens(), 0u);
}

TEST(ApprovalStoreError, DescribesItsCase) {
    EXPECT_EQ(ApprovalStoreError::missing().describe(), "missing");
    EXPECT_EQ(ApprovalStoreError::unreadable("approval-used.json").describe(),
              "unreadable(\"approval-used.json\")");
}

}  // namespace
}  // namespace marnow
