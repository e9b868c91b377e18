// The names by which the system knows itself. Fixed at build time; nothing at
// run time changes them.
#pragma once

#include <cstdint>
#include <string_view>

namespace marnow {

struct Product {
    static constexpr std::string_view displayName = "Marnow";
    static constexpr std::string_view bundleId = "com.tandry.quillon";
    static constexpr std::string_view supportDirName = "com.tandry.quillon";
    static constexpr std::string_view agentLabel = "com.tandry.quillon.agent";
    static constexpr std::string_view helperLabel = "com.tandry.quillon.helper";
    static constexpr std::string_view approveRightName = "com.tandry.quillon.approve-root-job";
    static constexpr std::string_view teamId = "K4W2N7Q5B8";
    // Hexadecimal Ed25519 public key that verifies approval tokens. Delivered
    // empty: no approver is trusted until a build sets it.
    static constexpr std::string_view approvalPublicKeyHex = "";
};

struct CoreInfo {
    // The job-file schema version this system writes and fully understands.
    static constexpr std::int64_t jobSchemaVersion = 1;
};

}  // namespace marnow
