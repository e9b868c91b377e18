/*
 * Checks the plain values behind keychain access: who an access list lets read an item, how the
 * whole content is written to text and read back, and how errors and pin states turn into texts.
 * Access lists are built either with trusting, which takes application paths, or with accessOf,
 * which takes raw entries. Decoding returns a variant that holds either the content or an error
 * text, so the tests ask which one is held before taking it out. Apart from three constant texts
 * the tests share no state and can run in any order.
 */
#include "core/keychain/KeychainItem.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "core/keychain/KeychainEnvError.hpp"
#include "core/keychain/LedgerKeyPinState.hpp"

namespace marnow {
namespace {

// Made into std::string once, so that the braced entries below can list them directly as
// authorizations.
const std::string kDecrypt(KeychainAuthorization::decrypt);
const std::string kAny(KeychainAuthorization::any);
const std::string kChangeACL(KeychainAuthorization::changeACL);

// Builds a list from raw entries, for shapes the tests do not get from trusting: an entry without
// a read right, several entries, or std::nullopt as applications, which means any application and
// not none.
KeychainAccess accessOf(std::vector<KeychainACLEntry> entries) {
    return KeychainAccess{"d", std::move(entries)};
}

TEST(KeychainAccess, ReadIsGrantedOnlyToTrustedApplicationsOrByAnAnyEntry) {
    const auto trusting = KeychainAccess::trusting("d", {"/opt/a", "/opt/b"});
    // Each listed path may read. A path that is not listed is refused, and so is a caller whose
    // path is unknown (std::nullopt), since it cannot match the list.
    EXPECT_TRUE(trusting.allowsRead(std::string("/opt/a")));
    EXPECT_TRUE(trusting.allowsRead(std::string("/opt/b")));
    EXPECT_FALSE(trusting.allowsRead(std::string("/opt/c")));
    EXPECT_FALSE(trusting.allowsRead(std::nullopt));

    // With no application list the caller is not compared with anything, so even an unknown caller
    // may read.
    const auto anyApp = accessOf({{{kDecrypt}, std::nullopt}});
    EXPECT_TRUE(anyApp.allowsRead(std::nullopt));
    // An entry that grants no read right lets nobody read, whatever it lists.
    const auto changeOnly = accessOf({{{kChangeACL}, std::nullopt}});
    EXPECT_FALSE(changeOnly.allowsRead(std::string("/opt/a")));
}

TEST(KeychainAccess, TrustsOnlyTheExpectedApplications) {
    // The answer is true only when at least one application can read and each one that can is in
    // this set. For {"/opt/b"} that holds; for {"/opt/a", "/opt/x"} it fails on "/opt/x".
    const std::set<std::string> expected{"/opt/a", "/opt/b", "/opt/c"};
    struct Case {
        const char* name;
        KeychainAccess access;
        bool trusted;
    };
    // Read rights are gathered over all entries, and both the decrypt and the 'any' authorization
    // count. In the case of the second read entry, "/opt/a" comes from the first and "/opt/x" from
    // the second, so the list is refused. An entry that only allows changing the access list has
    // no say, even when it is open to anyone. A list that lets nobody read is refused too, so
    // false does not imply that a stranger can read.
    const Case cases[] = {
        {"the expected list", KeychainAccess::trusting("d", {"/opt/a", "/opt/b", "/opt/c"}), true},
        {"a subset", KeychainAccess::trusting("d", {"/opt/b"}), true},
        {"plus a non-read entry for anyone",
         accessOf({{{kDecrypt}, {{"/opt/a"}}}, {{kChangeACL}, std::nullopt}}), true},
        {"another application too", KeychainAccess::trusting("d", {"/opt/a", "/opt/x"}), false},
        {"no application", KeychainAccess::trusting("d", {}), false},
        {"any application", accessOf({{{kDecrypt}, std::nullopt}}), false},
        {"any application through 'any'", accessOf({{{kAny}, std::nullopt}}), false},
        {"a second read entry for another", accessOf({{{kDecrypt}, {{"/opt/a"}}}, {{kAny}, {{"/opt/x"}}}}),
         false},
        {"no entry grants read", accessOf({{{kChangeACL}, {{"/opt/a"}}}}), false},
        {"no entries", accessOf({}), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.access.trustsOnly(expected), c.trusted) << c.name;
    }
    // With nothing expected, "/opt/a" is already one application too many.
    EXPECT_FALSE(KeychainAccess::trusting("d", {"/opt/a"}).trustsOnly({}));
}

TEST(KeychainContent, RoundTripsItemsWithBinaryDataAndAccessLists) {
    KeychainContent content;
    content.locked = true;
    // The length is passed because the data starts with a NUL byte, where a plain C string would
    // end. It counts three escaped bytes and the six letters and digits of "s3cr3t", nine in all.
    content.items.push_back({"svc", "acct", "Label \"quoted\"", std::string("\0\xff\x01s3cr3t", 9),
                             KeychainAccess::trusting("Label", {"/opt/a"})});
    // Same service as the first item, so only the account tells them apart. It also carries an
    // empty label and empty data through the round trip.
    content.items.push_back(
        {"svc", "other", "", "", accessOf({{{kDecrypt}, std::nullopt}, {{kChangeACL}, {{}}}})});
    const std::string bytes = content.encode();
    EXPECT_EQ(bytes.back(), '\n');
    EXPECT_EQ(bytes.find("s3cr3t"), std::string::npos) << "item data is written as hexadecimal";
    const auto decoded = KeychainContent::decode(bytes);
    // The text after << is evaluated only on failure, when the variant does hold an error. On
    // success std::get would throw there.
    ASSERT_TRUE(std::holds_alternative<KeychainContent>(decoded)) << std::get<std::string>(decoded);
    EXPECT_EQ(std::get<KeychainContent>(decoded), content);
    EXPECT_NE(content.find("svc", "other"), nullptr);
    EXPECT_EQ(content.find("svc", "missing"), nullptr);
}

TEST(KeychainContent, RefusesWhatIsNotAKeychain) {
    // A complete, valid item. Listed twice in the last case, it fails for being a duplicate and
    // for nothing else.
    const std::string item = R"({"service":"s","account":"a","label":"l","data":"00",)"
                             R"("access":{"description":"d","entries":[]}})";
    struct Case {
        std::string bytes;
        std::string error;  // the start of the message
    };
    // A missing member gives the same message as one of the wrong type, as with "locked" here.
    // Items are counted from 1 in the messages, so the repeated item is reported as item 2.
    const Case cases[] = {
        {"", "not JSON: "},
        {"[]", "not a keychain of format marnow-keychain/v1"},
        {R"({"format":"marnow-keychain/v2","locked":false,"items":[]})", "not a keychain of format"},
        {R"({"format":"marnow-keychain/v1","items":[]})", "\"locked\" is not true or false"},
        {R"({"format":"marnow-keychain/v1","locked":false})", "\"items\" is not an array"},
        {R"({"format":"marnow-keychain/v1","locked":false,"items":[1]})", "item 1: not an object"},
        {R"({"format":"marnow-keychain/v1","locked":false,"items":[{"service":"s"}]})",
         "item 1: \"account\" is not a string"},
        {R"({"format":"marnow-keychain/v1","locked":false,"items":[{"service":"s","account":"a","label":"l",)"
         R"("data":"0G","access":{"description":"d","entries":[]}}]})",
         "item 1: \"data\" is not lower-case hexadecimal"},
        {R"({"format":"marnow-keychain/v1","locked":false,"items":[{"service":"s","account":"a","label":"l",)"
         R"("data":"00","access":{"description":"d","entries":[{"authorizations":["x"],"applications":7}]}}]})",
         "item 1: an access entry's \"applications\" is neither null nor a list of texts"},
        {R"({"format":"marnow-keychain/v1","locked":false,"items":[)" + item + "," + item + "]}",
         "item 2: a second item for the same service and account"},
    };
    for (const auto& c : cases) {
        const auto decoded = KeychainContent::decode(c.bytes);
        ASSERT_TRUE(std::holds_alternative<std::string>(decoded)) << c.bytes;
        // Only the start is compared, because some messages go on with details that the table
        // leaves open, such as those after "not JSON: ".
        EXPECT_TRUE(std::get<std::string>(decoded).starts_with(c.error)) << std::get<std::string>(decoded);
    }
}

TEST(KeychainEnvError, RendersTheCaseWithItsLabelledValues) {
    // Quotes inside a value are escaped, so the end of each value stays visible in the text.
    EXPECT_EQ(KeychainEnvError::itemNotFound("com.tandry.quillon", "api \"token\"").describe(),
              R"(itemNotFound(service: "com.tandry.quillon", account: "api \"token\""))");
    EXPECT_EQ(
        KeychainEnvError::accessDenied("a", -25308).describe(),
        R"(accessDenied(account: "a", status: -25308 (the keychain is locked or does not let this program read the item)))");
    EXPECT_EQ(KeychainEnvError::invalidData("a").describe(), R"(invalidData(account: "a"))");
    EXPECT_STREQ(KeychainEnvError::keychain("a", -1).what(),
                 R"(keychain(account: "a", status: -1 (keychain error)))");
    // Status -36 has a wording of its own, while -1 above gets the general "keychain error".
    EXPECT_STREQ(KeychainEnvError::keychain("a", -36).what(),
                 R"(keychain(account: "a", status: -36 (input/output error)))");
    // Equality covers the case as well as the values: the same account and status under another
    // case is a different error.
    EXPECT_EQ(KeychainEnvError::keychain("a", -1), KeychainEnvError::keychain("a", -1));
    EXPECT_FALSE(KeychainEnvError::keychain("a", -1) == KeychainEnvError::accessDenied("a", -1));
}

TEST(LedgerKeyPinState, RawTextsRoundTripAndUnknownTextsGiveNothing) {
    // The states are listed by hand, so a new state is covered only once it is added here.
    for (const auto state : {LedgerKeyPinState::absent, LedgerKeyPinState::match, LedgerKeyPinState::mismatch,
                             LedgerKeyPinState::untrusted, LedgerKeyPinState::notChecked}) {
        EXPECT_EQ(fromRawValue<LedgerKeyPinState>(rawValue(state)), state);
    }
    EXPECT_EQ(rawValue(LedgerKeyPinState::notChecked), "notChecked");
    // Matching is case-sensitive, and an unknown text gives std::nullopt instead of some default
    // state.
    EXPECT_EQ(fromRawValue<LedgerKeyPinState>("Match"), std::nullopt);
}

}  // namespace
}  // namespace marnow
