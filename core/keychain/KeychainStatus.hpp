// The Keychain's status codes (OSStatus), with the platform's own values, so
// that what the Keychain answers reads the same in messages and tests on
// every build. 0 is success. keychainStatusMeaning() says in words what a
// status means, so that a message never shows a bare number.
//
// Plain constants and a pure function; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace marnow {

using OSStatus = std::int32_t;

namespace KeychainStatus {
inline constexpr OSStatus success = 0;
inline constexpr OSStatus userCanceled = -128;             // errSecUserCanceled
inline constexpr OSStatus param = -50;                     // errSecParam
inline constexpr OSStatus notAvailable = -25291;           // errSecNotAvailable
inline constexpr OSStatus readOnly = -25292;               // errSecReadOnly
inline constexpr OSStatus authFailed = -25293;             // errSecAuthFailed
inline constexpr OSStatus noSuchKeychain = -25294;         // errSecNoSuchKeychain
inline constexpr OSStatus duplicateItem = -25299;          // errSecDuplicateItem
inline constexpr OSStatus itemNotFound = -25300;           // errSecItemNotFound
inline constexpr OSStatus interactionNotAllowed = -25308;  // errSecInteractionNotAllowed
inline constexpr OSStatus invalidKeychain = -25295;        // errSecInvalidKeychain
inline constexpr OSStatus ioError = -36;                   // errSecIO
inline constexpr OSStatus decode = -26275;                 // errSecDecode
}  // namespace KeychainStatus

// "item not found", "input/output error" …; "keychain error" for a status
// without a meaning of its own.
std::string_view keychainStatusMeaning(OSStatus status) noexcept;

}  // namespace marnow
