// FileKeychain: the generic-password keychain of the Linux build, one JSON
// file (KeychainContent) standing in for the platform's keychain file.
//
// A FileKeychain is a handle on a path and the user who must own it; making
// one touches nothing (as opening a keychain does not). Every operation
// checks the file afresh and refuses it unless:
//   - its folder is a real folder (not a symbolic link) owned by the user
//     with no permission for group or other (0700);
//   - the file is a regular file (opened with O_NOFOLLOW) owned by the user
//     with no permission for group or other (0600), of at most 4 MiB, and
//     decodes as a keychain.
// A refused file gives invalidKeychain (-25295), a missing one
// noSuchKeychain (-25294), a read failure ioError (-36); problem() says why
// in words.
//
// Writes (add, remove, setLocked, create) take an exclusive flock on
// "<path>.lock" (up to 10 seconds), read the file, change it and replace it
// with the crash-safe atomic write, so a reader sees the old or the new
// keychain, never a mix. Reads take no lock.
//
// Item data is given out only to a caller whose identity (the resolved path
// of its executable) the item's access list trusts for reading, and only
// while the keychain is unlocked; otherwise interactionNotAllowed (-25308),
// which is what the platform answers when it would have to ask the user.
// Nothing here ever asks. A locked keychain also refuses add and remove
// with interactionNotAllowed; lookups of attributes and removal need no
// access-list check (as on the platform, deleting needs no decrypt right).
//
// Limits that callers must know: any program of the same user can read the
// file, item data is not encrypted, and the access list binds only readers
// that go through this class.
//
// Thread safety: a handle is immutable; any number of threads and processes
// may use the same file at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/keychain/KeychainItem.hpp"
#include "core/keychain/KeychainStatus.hpp"

namespace marnow {

class FileKeychain {
  public:
    static constexpr std::int64_t kMaxSize = 4 * 1024 * 1024;

    FileKeychain(std::string path, uid_t ownerUid) : path_(std::move(path)), ownerUid_(ownerUid) {}

    const std::string& path() const noexcept { return path_; }
    uid_t ownerUid() const noexcept { return ownerUid_; }

    // Makes an empty, unlocked keychain at the path when nothing is there
    // (its folder, and any folder above it that is missing, with mode 0700;
    // a folder that exists must
    // pass the folder check). success also when a keychain already exists
    // and passes the checks.
    OSStatus create(std::string* problem = nullptr) const;

    // The whole content, checked as above.
    OSStatus read(KeychainContent& content, std::string* problem = nullptr) const;

    bool isUnlocked() const;
    OSStatus setLocked(bool locked, std::string* problem = nullptr) const;

    // The item's attributes and access (its data left empty), or
    // itemNotFound.
    OSStatus copyItem(std::string_view service, std::string_view account, GenericPasswordItem& item,
                      std::string* problem = nullptr) const;
    // The item's data for a caller with this identity (nothing when the
    // caller is unknown).
    OSStatus copyData(std::string_view service, std::string_view account,
                      const std::optional<std::string>& callerIdentity, std::string& data,
                      std::string* problem = nullptr) const;
    // Adds a new item; duplicateItem when one with its service and account
    // exists.
    OSStatus add(const GenericPasswordItem& item, std::string* problem = nullptr) const;
    // Removes the item; itemNotFound when there is none.
    OSStatus remove(std::string_view service, std::string_view account, std::string* problem = nullptr) const;

  private:
    using Change = std::function<OSStatus(KeychainContent&)>;
    OSStatus update(const Change& change, std::string* problem) const;

    std::string path_;
    uid_t ownerUid_;
};

// The text of a status for people: "item not found (-25300)" ...
std::string keychainStatusText(OSStatus status);

}  // namespace marnow
