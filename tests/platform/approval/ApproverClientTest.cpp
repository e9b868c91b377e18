#include "MarnowPlatform/approval/ApproverClient.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>

#include "core/crypto/Hex.hpp"
#include "core/json/JSON.hpp"
#include "tests/platform/approval/FakeApprover.hpp"
#include "tests/platform/approval/TestEd25519Key.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using test::FakeApprover;
using test::TestEd25519Key;

const std::string kSha(64, 'b');
// Short enough that the tests that wait for it stay quick, long enough that a
// loaded machine still answers in time where an answer is due.
constexpr double kShortTimeout = 0.3;
constexpr double kPatientTimeout = 20.0;

// What the approver answers to a request and its nonce.
using Answer = std::function<std::string(const ApproverRequest& request, const std::string& nonce)>;

struct ReplyCase {
    const char* what;
    Answer reply;
    bool spent;
};

// An approver that reads the request line, records it when asked, and
// writes the case's answer (a refusal for a request that does not parse).
FakeApprover::Handler answering(Answer reply, std::vector<std::string>* lines = nullptr,
                                std::mutex* linesMutex = nullptr) {
    return [reply, lines, linesMutex](int fd) {
        const auto line = FakeApprover::readLine(fd);
        if (!line) {
            return;
        }
        if (lines != nullptr) {
            const std::lock_guard lock(*linesMutex);
            lines->push_back(*line);
        }
        const auto parsed = ApproverRequest::parseChallenged(*line);
        if (!parsed) {
            FakeApprover::writeAll(fd, ApproverReply::refused("bad request").encoded());
            return;
        }
        FakeApprover::writeAll(fd, reply(parsed->first, parsed->second));
    };
}

class ApproverClientTest : public ::testing::Test {
  protected:
    test::TempDir dir_{"approver"};
    std::string socket_ = dir_.file("approver.sock");
    TestEd25519Key key_;

    ApproverClient client(double timeout = kPatientTimeout) const {
        return ApproverClient(socket_, key_.publicKey(), timeout);
    }
    std::string signedReply(const ApproverReply& reply, const ApproverRequest& request,
                            const std::string& nonce) const {
        return reply.encodedSigned(nonce, request, key_.signer());
    }
};

TEST_F(ApproverClientTest, SpendSendsTheChallengedRequestAndAcceptsAVerifiedSpentReply) {
    std::vector<std::string> lines;
    std::mutex mutex;
    const FakeApprover approver(
        socket_, answering(
                     [&](const ApproverRequest& request, const std::string& nonce) {
                         return signedReply({std::nullopt, std::nullopt, true, {}}, request, nonce);
                     },
                     &lines, &mutex));
    EXPECT_TRUE(client().spend("com.example.job", kSha));
    EXPECT_TRUE(client().spend("com.example.job", kSha));

    ASSERT_EQ(lines.size(), 2u);
    const auto first = ApproverRequest::parseChallenged(lines[0]);
    const auto second = ApproverRequest::parseChallenged(lines[1]);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->first, ApproverRequest::spend("com.example.job", kSha));
    EXPECT_NE(first->second, second->second);  // a fresh nonce each time
    // Compact, keys sorted: label, nonce, op, sha256.
    EXPECT_EQ(lines[0], R"({"label":"com.example.job","nonce":")" + first->second +
                            R"(","op":"spend","sha256":")" + kSha + "\"}");
}

TEST_F(ApproverClientTest, OnlyASignedSpentTrueBoundToThisExchangeCounts) {
    const TestEd25519Key otherKey;
    const std::string otherNonce(64, 'a');
    const ReplyCase cases[] = {
        {"spent true, the stream ends without a line feed",
         [&](auto& request, auto& nonce) {
             std::string line = signedReply({std::nullopt, std::nullopt, true, {}}, request, nonce);
             line.pop_back();
             return line;
         },
         true},
        {"spent true with a verdict and reasons",
         [&](auto& request, auto& nonce) {
             return signedReply({ApproverVerdict::proceed, "t", true, {"ok"}}, request, nonce);
         },
         true},
        {"spent false",
         [&](auto& request, auto& nonce) {
             return signedReply({std::nullopt, std::nullopt, false, {}}, request, nonce);
         },
         false},
        {"PROCEED without spent",
         [&](auto& request, auto& nonce) {
             return signedReply({ApproverVerdict::proceed, "t", std::nullopt, {}}, request, nonce);
         },
         false},
        {"signed for another nonce",
         [&](auto& request, auto&) {
             return signedReply({std::nullopt, std::nullopt, true, {}}, request, otherNonce);
         },
         false},
        {"signed for another request",
         [&](auto&, auto& nonce) {
             return signedReply({std::nullopt, std::nullopt, true, {}}, ApproverRequest::spend("other", kSha),
                                nonce);
         },
         false},
        {"signed by another key",
         [&](auto& request, auto& nonce) {
             return ApproverReply{std::nullopt, std::nullopt, true, {}}.encodedSigned(nonce, request,
                                                                                      otherKey.signer());
         },
         false},
        {"unsigned",
         [&](auto&, auto&) {
             return ApproverReply{std::nullopt, std::nullopt, true, {}}.encoded();
         },
         false},
        {"65537 bytes", [&](auto&, auto&) { return std::string(65537, 'x'); }, false},
        {"nothing", [&](auto&, auto&) { return std::string(); }, false},
    };
    for (const ReplyCase& c : cases) {
        const FakeApprover approver(socket_, answering(c.reply));
        EXPECT_EQ(client().spend("com.example.job", kSha), c.spent) << c.what;
        ::unlink(socket_.c_str());
    }
}

TEST_F(ApproverClientTest, AnOversizedReplyEndsTheReadWithoutWaitingForMore) {
    // The approver sends 65537 bytes and then keeps the connection open: the
    // client must stop at the cap instead of waiting for a line feed.
    std::promise<void> done;
    auto finished = done.get_future();
    const FakeApprover approver(socket_, [&](int fd) {
        (void)FakeApprover::readLine(fd);
        FakeApprover::writeAll(fd, std::string(65537, 'x'));
        finished.wait();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client().spend("com.example.job", kSha));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::duration<double>(kPatientTimeout));
    done.set_value();
}

TEST_F(ApproverClientTest, WithoutAKeyNothingIsSent) {
    const FakeApprover approver(socket_, [](int fd) { FakeApprover::drain(fd); });
    for (const auto& noKey : {std::optional<std::string_view>(), std::optional<std::string_view>("short")}) {
        const ApproverClient keyless(socket_, noKey, kPatientTimeout);
        EXPECT_FALSE(keyless.checker());
        EXPECT_FALSE(keyless.spend("com.example.job", kSha));
        EXPECT_FALSE(keyless.check("com.example.job", kPatientTimeout));
    }
    EXPECT_EQ(approver.accepted(), 0);
}

TEST_F(ApproverClientTest, NoListenerAndASilentListenerBothGiveFalse) {
    EXPECT_FALSE(client().spend("com.example.job", kSha));  // nothing at the path

    const FakeApprover silent(socket_, [](int fd) { FakeApprover::drain(fd); });
    EXPECT_FALSE(client(kShortTimeout).spend("com.example.job", kSha));
    EXPECT_EQ(silent.accepted(), 1);
}

TEST_F(ApproverClientTest, ConnectingIsBoundedByTheTimeOutToo) {
    // A listener that never accepts, with its one-place backlog already
    // taken: a further connect blocks in the kernel until the time-out.
    auto stuck = std::make_unique<FakeApprover>(socket_, nullptr, /*backlog=*/0, /*accepting=*/false);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socket_.data(), socket_.size());
        const bool queued = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        fillers.push_back(fd);
        if (!queued) {
            break;  // the backlog is full
        }
    }
    const ApproverClient impatient = client(kShortTimeout);
    auto spent = std::async(std::launch::async, [&] { return impatient.spend("com.example.job", kSha); });
    if (spent.wait_for(std::chrono::duration<double>(kPatientTimeout)) != std::future_status::ready) {
        ADD_FAILURE() << "the connect was not bounded by the time-out";
        stuck.reset();  // closing the listener releases the blocked connect
    }
    EXPECT_FALSE(spent.get());
    for (const int fd : fillers) {
        ::close(fd);
    }
}

TEST_F(ApproverClientTest, SocketPathsUpTo102BytesAreUsed) {
    const std::string base = dir_.path() + "/";
    ASSERT_LT(base.size(), 90u);
    const std::string path102 = base + std::string(102 - base.size(), 's');
    const std::string path103 = base + std::string(103 - base.size(), 't');
    ASSERT_EQ(path102.size(), 102u);
    const auto spentTrue = [&](const ApproverRequest& request, const std::string& nonce) {
        return signedReply({std::nullopt, std::nullopt, true, {}}, request, nonce);
    };
    const FakeApprover at102(path102, answering(spentTrue));
    const FakeApprover at103(path103, answering(spentTrue));
    EXPECT_TRUE(ApproverClient(path102, key_.publicKey(), kPatientTimeout).spend("job", kSha));
    EXPECT_FALSE(ApproverClient(path103, key_.publicKey(), kPatientTimeout).spend("job", kSha));
    EXPECT_EQ(at103.accepted(), 0);
}

TEST_F(ApproverClientTest, ConcurrentSpendsNeverAcceptEachOthersReplies) {
    // The approver waits for both requests, then answers each connection with
    // the reply signed for the other one.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<ApproverRequest, std::string>> requests;
    const FakeApprover swapping(socket_, [&](int fd) {
        const auto line = FakeApprover::readLine(fd);
        std::unique_lock lock(mutex);
        const std::size_t mine = requests.size();
        requests.push_back(*ApproverRequest::parseChallenged(*line));
        arrived.notify_all();
        arrived.wait(lock, [&] { return requests.size() == 2; });
        const auto& other = requests[1 - mine];
        const std::string reply =
            signedReply({std::nullopt, std::nullopt, true, {}}, other.first, other.second);
        lock.unlock();
        FakeApprover::writeAll(fd, reply);
    });
    const ApproverClient shared = client();
    auto first = std::async(std::launch::async, [&] { return shared.spend("job", kSha); });
    auto second = std::async(std::launch::async, [&] { return shared.spend("job", kSha); });
    EXPECT_FALSE(first.get());
    EXPECT_FALSE(second.get());
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].second, requests[1].second);
}

TEST_F(ApproverClientTest, CheckReturnsTheVerifiedReplyUnchanged) {
    const ApproverReply answer{
        ApproverVerdict::proceed, "minted-token", std::nullopt, {"two reviewers agree"}};
    const FakeApprover approver(socket_,
                                answering([&](const ApproverRequest& request, const std::string& nonce) {
                                    EXPECT_EQ(request, ApproverRequest::check("com.example.job"));
                                    return signedReply(answer, request, nonce);
                                }));
    EXPECT_EQ(client(kShortTimeout).check("com.example.job", kPatientTimeout), answer);
}

TEST(ApproverClient, TheProductClientHasNoCheckerUntilABuildCarriesAKey) {
    EXPECT_FALSE(ApproverClient::forProduct().checker());
    EXPECT_EQ(ApproverClient::forProduct().timeout(), 15.0);

    const TestEd25519Key key;
    const ApproverClient keyed = ApproverClient::forKeyHex(hex::encode(key.publicKey()));
    ASSERT_TRUE(keyed.checker());
    EXPECT_EQ(keyed.checker()->key(), key.publicKey());
    EXPECT_FALSE(ApproverClient::forKeyHex(std::string(64, 'A')).checker());
}

TEST(ApproverClient, TheDefaultSocketIsInTheUsersOwnApplicationSupport) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        GTEST_SKIP() << "HOME is not set to an absolute path";
    }
    EXPECT_EQ(ApproverClient::defaultSocketPath(),
              std::string(home) + "/Library/Application Support/MarnowApprover/approver.sock");
    EXPECT_EQ(ApproverClient::forProduct().socketPath(), ApproverClient::defaultSocketPath());
}

TEST(ApproverClient, RefusesTimeOutsItCannotWaitFor) {
    for (const double bad : {-1.0, std::nan(""), double(INFINITY), 2147483.648}) {
        EXPECT_THROW(ApproverClient("/nowhere", std::nullopt, bad), std::invalid_argument) << bad;
    }
    EXPECT_NO_THROW(ApproverClient("/nowhere", std::nullopt, 2147483.647));
    EXPECT_NO_THROW(ApproverClient("/nowhere", std::nullopt, 0));
    const ApproverClient ok("/nowhere", std::nullopt, 1);
    try {
        (void)ok.check("job", -0.5);
        ADD_FAILURE() << "a negative wait was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "the time to wait for the approver must be a finite number of seconds from 0 to below "
                     "2147483.648, not -0.500000; nothing was sent");
    }
}

}  // namespace
}  // namespace marnow
