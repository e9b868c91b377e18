// ApprovalTokenStore: finds the approval token the outside approver service
// left for a job file, has it checked (ApprovalTokens::check), and makes sure
// every token is honoured at most once.
//
// Files:
//   <tokenDir>/<first 16 hex digits of SHA-256(label)>.<file sha256>.json
//       the token files, written by the approver; read here, never changed.
//   <supportDir>/approval-used.json
//       the spent-nonce list: a compact JSON array of strings. Each write
//       puts the nonces already present first, in ascending order, then the
//       new one; it only grows, and is replaced whole by the crash-safe
//       atomic write (mode 0600). Readers take it as a set.
//   <supportDir>/approval-used.lock
//       created empty (0600) on first use, never removed. Every change of
//       the list happens under an exclusive flock on it, taken with no time
//       limit.
//
// consumeIfValid() holds the lock from before the token is read until after
// its nonce is recorded, so two processes (or two threads: each call opens
// its own descriptor) presenting one token at once cannot both get valid.
// read(), usedNonces() and sweepOrphanedTokens() take no lock. The store
// creates no folders; it holds nothing but its three paths, and every call
// reads the disk afresh. Safe to use from any number of threads.
//
// Errors are ApprovalStoreError:
//   missing                                    no token file (or no folder)
//   unreadable("not a regular file of at most 65536 bytes")
//                                              a symbolic link, a folder or a
//                                              larger file at the token path
//   unreadable(<system text>)                  the token path cannot be
//                                              inspected, opened or read, or
//                                              the lock cannot be taken
//   unreadable("approval-used.json")           the list exists but cannot be
//                                              read
//   unreadable("approval-used.json is not a list")
//   unreadable("cannot write approval-used.json: <write error>")
//   unreadable("cannot open the lock: <system text>")
// Every error leaves the lock released and the list as it was; a failure to
// record a valid token's nonce leaves the token usable again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "MarnowPlatform/approval/ApprovalStoreError.hpp"
#include "MarnowPlatform/fs/FileEnv.hpp"
#include "MarnowPlatform/fs/LockFile.hpp"
#include "core/approval/ApprovalToken.hpp"

namespace marnow {

class ApprovalTokenStore {
  public:
    static constexpr std::size_t maxTokenBytes = 65536;
    static constexpr std::size_t readChunkBytes = 8192;
    static constexpr std::string_view usedFileName = "approval-used.json";
    static constexpr std::string_view lockFileName = "approval-used.lock";
    static constexpr std::string_view malformedRefusal = "the token file is malformed";

    // Keeps `tokenDir` as given; the list and lock paths are `supportDir`
    // followed by "/approval-used.json" and "/approval-used.lock" (plain
    // concatenation).
    ApprovalTokenStore(std::string tokenDir, std::string_view supportDir, FileEnv& env = FileEnv::system());

    const std::string& tokenDir() const noexcept { return tokenDir_; }
    const std::string& usedPath() const noexcept { return usedPath_; }
    const std::string& lockPath() const noexcept { return lockPath_; }

    // <tokenDir>/<first 16 hex digits of LedgerHash::sha256Hex(label)>.<sha256>.json;
    // the hash is used as passed.
    static std::string tokenPath(std::string_view tokenDir, std::string_view label, std::string_view sha256);

    // True for a name of three dot-separated pieces: 16 lower-case
    // hexadecimal digits, 64 lower-case hexadecimal digits, "json".
    static bool isTokenFileName(std::string_view name) noexcept;

    // The bytes of the token file for the label and hash (no lock). The final
    // component is never followed; a file that is not regular or holds more
    // than 65536 bytes is refused, also when it changes between inspection
    // and reading.
    std::string read(std::string_view label, std::string_view sha256) const;

    // The spent nonces (no lock); empty when the list does not exist.
    std::set<std::string> usedNonces() const;

    // Records `nonce` as spent under the lock (the list is rewritten also
    // when it already held it).
    void consume(std::string_view nonce) const;

    // Under the lock: reads the token file, parses it (a malformed file is
    // refused("the token file is malformed")), checks it against the spent
    // nonces with `checker`, and on valid records its nonce before returning
    // valid(nonce). A refusal writes nothing.
    ApprovalTokenDecision consumeIfValid(std::string_view label, std::string_view sha256, std::int64_t now,
                                         const ApprovalSignatureChecker& checker) const;

    // Removes from tokenDir every regular file or symbolic link whose name
    // is not a token-file name (leftovers, misnamed files); folders and
    // everything else stay. Returns how many were removed; 0 when the folder
    // cannot be listed.
    std::size_t sweepOrphanedTokens() const;

  private:
    LockFile lock() const;
    void addNonceLocked(std::string_view nonce) const;

    std::string tokenDir_;
    std::string usedPath_;
    std::string lockPath_;
    FileEnv* env_;
};

}  // namespace marnow
