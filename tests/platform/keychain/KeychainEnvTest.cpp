/*
 * Checks how a job's environment is resolved: literals pass through, keychain references are read
 * from a store, and a reference that fails lands in a map of failures beside the values that did
 * resolve. The first test uses a store that counts its reads; the others use the system store over
 * a private login keychain, where the item's access list and the calling program decide. A log
 * sink held in memory is installed for the checks, because each failure must be logged once and
 * without the secret.
 */
#include "MarnowPlatform/keychain/KeychainEnv.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "MarnowPlatform/log/LogSink.hpp"
#include "tests/platform/keychain/KeychainTestSupport.hpp"

namespace marnow {
namespace {

const std::string kService = "com.tandry.quillon";

// Derives the password from the account, so "shared" gives "pw-shared". The account "odd" throws
// an error that is not a KeychainEnvError, to reach the handling of unexpected types.
class CountingStore final : public KeychainStore {
  public:
    std::string readPassword(std::string_view, std::string_view account) const override {
        ++reads;
        if (account == "odd") {
            throw std::runtime_error("the store broke");
        }
        return "pw-" + std::string(account);
    }
    // Mutable because readPassword is const but has to count.
    mutable std::atomic<int> reads{0};
};

TEST(KeychainEnv, LiteralsPassWithoutTouchingTheStoreAndEveryReferenceIsReadOnItsOwn) {
    const auto store = std::make_shared<CountingStore>();
    const KeychainEnv env(store, kService);
    EXPECT_EQ(env.service(), kService);
    JobEnvironment literals({{"A", EnvValue::literal("1")}, {"B", EnvValue::literal("")}});
    const auto plain = env.resolveAll(literals);
    EXPECT_EQ(plain.values, (std::map<std::string, std::string, std::less<>>{{"A", "1"}, {"B", ""}}));
    EXPECT_TRUE(plain.failures.empty());
    EXPECT_EQ(env.resolve(EnvValue::literal("x")), "x");
    EXPECT_EQ(store->reads, 0);

    const auto logs = std::make_shared<MemoryLogSink>();
    const ScopedLogSink scoped(logs);
    JobEnvironment refs({{"ONE", EnvValue::keychain("shared")},
                         {"TWO", EnvValue::keychain("shared")},
                         {"BROKEN", EnvValue::keychain("odd")}});
    const auto resolved = env.resolveAll(refs);
    // One read each for ONE, TWO and BROKEN: the two references to the same account are not merged
    // or cached.
    EXPECT_EQ(store->reads, 3);
    EXPECT_EQ(resolved.values.at("ONE"), "pw-shared");
    EXPECT_EQ(resolved.values.at("TWO"), "pw-shared");
    // An error of another type carries the variable's name and -1.
    EXPECT_EQ(resolved.failures.at("BROKEN"), KeychainEnvError::keychain("BROKEN", -1));
    // The failure itself holds only the variable and -1, so the store's own error text is found
    // only in this log line.
    EXPECT_EQ(logs->messages(),
              std::vector<std::string>{"keychain.resolve.failed account=odd error=\"the store broke\""});
    EXPECT_EQ(logs->entries().at(0).category, "keychain");
    EXPECT_EQ(logs->entries().at(0).level, LogLevel::Error);
}

// The system store over a private login keychain; the running program plays
// marnowd, which the items' access lists trust.
class SecurityKeychainStoreTest : public ::testing::Test {
  protected:
    // An empty trusted list means the marnowd program here, so this helper cannot plant an item
    // that trusts nobody. A failed assertion ends only the helper, not the calling test.
    void add(const std::string& account, std::string data, std::vector<std::string> trusted = {}) {
        if (trusted.empty()) {
            trusted = {home_.app("marnowd")};
        }
        ASSERT_EQ(home_.login().add({kService, account, account, std::move(data),
                                     KeychainAccess::trusting(account, trusted)}),
                  0);
    }

    test::KeychainHome home_{"marnowd"};
    // Must come before scoped_, which is initialised from it.
    std::shared_ptr<MemoryLogSink> logs_ = std::make_shared<MemoryLogSink>();
    ScopedLogSink scoped_{logs_};
    KeychainEnv env_{std::make_shared<SecurityKeychainStore>(), kService};
};

TEST_F(SecurityKeychainStoreTest, ResolvesReferencesAndMapsEveryRefusal) {
    add("api-token", "s3cr3t-api-token");
    add("for-others", "s3cr3t-for-others", {home_.app("other")});
    // Six letters and two bytes that are not valid UTF-8, hence the explicit length of 8.
    add("binary", std::string("s3cr3t\xff\xfe", 8));
    // These three bytes have the shape of a UTF-8 sequence but encode a surrogate, which UTF-8
    // does not allow; a check of the byte pattern alone would let them through.
    add("surrogate", "s3cr3t\xed\xa0\x80");
    JobEnvironment environment({{"API_TOKEN", EnvValue::keychain("api-token")},
                                {"MISSING", EnvValue::keychain("no-such-item")},
                                {"DENIED", EnvValue::keychain("for-others")},
                                {"BINARY", EnvValue::keychain("binary")},
                                {"SURROGATE", EnvValue::keychain("surrogate")},
                                {"PLAIN", EnvValue::literal("visible")}});
    const auto resolved = env_.resolveAll(environment);
    EXPECT_EQ(resolved.values, (std::map<std::string, std::string, std::less<>>{
                                   {"API_TOKEN", "s3cr3t-api-token"}, {"PLAIN", "visible"}}));
    // Four of the six variables fail, and the two good values are still returned: one failure does
    // not stop the rest.
    EXPECT_EQ(resolved.failures.size(), 4u);
    EXPECT_EQ(resolved.failures.at("MISSING"), KeychainEnvError::itemNotFound(kService, "no-such-item"));
    EXPECT_EQ(resolved.failures.at("DENIED"),
              KeychainEnvError::accessDenied("for-others", KeychainStatus::interactionNotAllowed));
    EXPECT_EQ(resolved.failures.at("BINARY"), KeychainEnvError::invalidData("binary"));
    EXPECT_EQ(resolved.failures.at("SURROGATE"), KeychainEnvError::invalidData("surrogate"));
    // One event per failure, naming the account, not the variable.
    EXPECT_TRUE(
        logs_->contains("keychain.resolve.failed account=no-such-item error=\"itemNotFound(service: "
                        "\\\"com.tandry.quillon\\\", "
                        "account: \\\"no-such-item\\\")\""))
        << ::testing::PrintToString(logs_->messages());
    EXPECT_EQ(logs_->messages().size(), 4u);

    // A locked keychain refuses every read without asking.
    ASSERT_EQ(home_.login().setLocked(true), 0);
    EXPECT_EQ(env_.resolveAll(environment).failures.at("API_TOKEN"),
              KeychainEnvError::accessDenied("api-token", KeychainStatus::interactionNotAllowed));
    ASSERT_EQ(home_.login().setLocked(false), 0);

    // A program that is not on the item's access list is refused.
    home_.useCaller("marnowctl");
    EXPECT_EQ(env_.resolveAll(environment).failures.at("API_TOKEN"),
              KeychainEnvError::accessDenied("api-token", KeychainStatus::interactionNotAllowed));
    home_.useCaller("marnowd");
    // With marnowd as the caller again the same item resolves, so the refusal above came from the
    // caller alone.
    EXPECT_EQ(env_.resolve("api-token"), "s3cr3t-api-token");

    // No secret ever reaches a log line or an error text.
    for (const auto& message : logs_->messages()) {
        // All the planted secrets begin with the same marker, so one search covers every item, the
        // undecodable ones included.
        EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
    }
    for (const auto& [name, error] : env_.resolveAll(environment).failures) {
        EXPECT_EQ(std::string(error.what()).find("s3cr3t"), std::string::npos) << name;
    }
}

TEST_F(SecurityKeychainStoreTest, AnUnsafeOrMissingLoginKeychainGivesNoValue) {
    // Stored first, so that the keychain and the item are both there and only the file's mode is
    // wrong.
    add("api-token", "s3cr3t-api-token");
    ::chmod(home_.loginPath().c_str(), 0644);  // readable by others: not the user's private keychain any more
    try {
        env_.resolve("api-token");
        ADD_FAILURE() << "resolved from an unsafe keychain";
    } catch (const KeychainEnvError& error) {
        // An unsafe file is reported as a general keychain error, whereas the missing one below
        // counts as access denied. Callers that tell the two apart depend on this.
        EXPECT_EQ(error, KeychainEnvError::keychain("api-token", KeychainStatus::invalidKeychain));
    }
    // The login keychain lies below this folder and goes with it.
    test::removeTree(home_.home() + "/Library");
    try {
        env_.resolve("api-token");
        ADD_FAILURE() << "resolved without a keychain";
    } catch (const KeychainEnvError& error) {
        EXPECT_EQ(error, KeychainEnvError::accessDenied("api-token", KeychainStatus::noSuchKeychain));
    }
    // Resolving a single account logs its failure too, once per call.
    EXPECT_EQ(logs_->messages().size(), 2u);
}

}  // namespace
}  // namespace marnow
