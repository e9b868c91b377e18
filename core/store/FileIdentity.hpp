// FileIdentity: a file as it was read or written: device, inode, size,
// modification time in nanoseconds and the SHA-256 of its bytes.
//
// Editors keep the identity they read as the baseline of an edit; the job
// store replaces a job file only while device, inode, size and modification
// time still match it (compare-and-swap). The hash says which bytes the
// editor saw, so an approval can be carried over only for those bytes.
//
// Plain value; copies share nothing; safe to read from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace marnow {

struct FileIdentity {
    // The file system's device number, the system's signed value widened
    // with its sign.
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    // Size in bytes.
    std::int64_t size = 0;
    // Modification time: seconds * 1,000,000,000 + nanoseconds.
    std::int64_t mtimeNanoseconds = 0;
    // Lower-case hexadecimal SHA-256 of the bytes that were read.
    std::string sha256;

    // Equal when all five fields are equal.
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;

    // True when the four file-status fields match; the hash is not compared.
    bool sameFile(const FileIdentity& other) const noexcept {
        return device == other.device && inode == other.inode && size == other.size &&
               mtimeNanoseconds == other.mtimeNanoseconds;
    }
};

}  // namespace marnow
