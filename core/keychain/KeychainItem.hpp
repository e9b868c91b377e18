// The content of a file keychain: generic-password items with their access
// lists, and the keychain's locked state. Plain values and pure rules; the
// file itself is read and written by MarnowPlatform/linux/FileKeychain.
//
// An item is found by its service and account (one item per pair). Its
// access (KeychainAccess) is a description plus access-list entries; each
// entry names authorizations ("ACLAuthorizationDecrypt" to read the data,
// "ACLAuthorizationAny" for everything, ...) and the applications it trusts:
// a list of application identities (the executable's path with every
// symbolic link resolved), or none at all, which means any application.
//
// File form (JSON, keys sorted):
//   {"format": "marnow-keychain/v1", "locked": false,
//    "items": [{"service": s, "account": a, "label": l, "data": "<hex>",
//               "access": {"description": d,
//                          "entries": [{"authorizations": ["..."],
//                                       "applications": ["/path", ...] | null}]}}]}
// Item data is bytes (the ledger key is 32 random bytes) and is stored as
// lower-case hexadecimal. It is not encrypted.
//
// Thread-safe as plain values are; decode() never throws.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace marnow {

namespace KeychainAuthorization {
inline constexpr std::string_view decrypt = "ACLAuthorizationDecrypt";
inline constexpr std::string_view any = "ACLAuthorizationAny";
inline constexpr std::string_view encrypt = "ACLAuthorizationEncrypt";
inline constexpr std::string_view remove = "ACLAuthorizationDelete";
inline constexpr std::string_view changeACL = "ACLAuthorizationChangeACL";
}  // namespace KeychainAuthorization

struct KeychainACLEntry {
    std::vector<std::string> authorizations;
    // Identities of the trusted applications; nothing means any application.
    std::optional<std::vector<std::string>> applications;

    // True when the entry names decrypt or any.
    bool grantsRead() const;

    friend bool operator==(const KeychainACLEntry&, const KeychainACLEntry&) = default;
};

struct KeychainAccess {
    std::string description;
    std::vector<KeychainACLEntry> entries;

    // The access a new item gets: one entry granting decrypt, encrypt and
    // delete to exactly `applications`, in that order.
    static KeychainAccess trusting(std::string description, std::vector<std::string> applications);

    // Whether an application with this identity may read the data: some
    // entry granting read trusts it or trusts any application. An absent
    // identity (the caller is unknown) is trusted only by such an "any" entry.
    bool allowsRead(const std::optional<std::string>& identity) const;

    // True only when at least one entry grants read and every entry that
    // grants read names a non-empty list of applications, each in `expected`
    // (an empty `expected` gives false).
    bool trustsOnly(const std::set<std::string>& expected) const;

    friend bool operator==(const KeychainAccess&, const KeychainAccess&) = default;
};

struct GenericPasswordItem {
    std::string service;
    std::string account;
    std::string label;
    std::string data;  // bytes
    KeychainAccess access;

    friend bool operator==(const GenericPasswordItem&, const GenericPasswordItem&) = default;
};

struct KeychainContent {
    static constexpr std::string_view format = "marnow-keychain/v1";

    bool locked = false;
    std::vector<GenericPasswordItem> items;

    // The item of this service and account, or nullptr.
    const GenericPasswordItem* find(std::string_view service, std::string_view account) const noexcept;
    // Removes it; false when there was none.
    bool remove(std::string_view service, std::string_view account);

    // The file's bytes: compact JSON with sorted keys and a final newline.
    std::string encode() const;
    // The content, or a short text saying why the bytes are not a keychain
    // ("not JSON: ...", "not a keychain of format marnow-keychain/v1",
    // "item 2: ..."). Two items with the same service and account are refused.
    static std::variant<KeychainContent, std::string> decode(std::string_view bytes);

    friend bool operator==(const KeychainContent&, const KeychainContent&) = default;
};

}  // namespace marnow
