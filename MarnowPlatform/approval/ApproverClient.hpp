// ApproverClient: asks the outside approver service a question over its
// Unix-domain socket and accepts the answer only when it is signed by the
// approver's Ed25519 key and bound to the question and to a fresh nonce
// (ApproverReply::verifySigned).
//
// One exchange per call, on the caller's thread, over a connection of its
// own:
//   1. without a checker (no usable key) nothing is sent: no result;
//   2. a nonce of 32 bytes from OpenSSL's secure random source, as 64
//      lower-case hexadecimal digits;
//   3. the request line: the request's fields with the nonce, compact sorted
//      JSON and a line feed;
//   4. a socket path longer than 102 bytes is not tried;
//   5. connect and write, bounded together by the time-out (the kernel's
//      send time-out, which also bounds a connect to a listener whose
//      backlog is full); no SIGPIPE is raised (MSG_NOSIGNAL);
//   6. the reply is read one byte per call until a line feed, the end of the
//      stream, or more than 65536 bytes, waiting before each read for the
//      time left until the deadline: the end of the write plus the time-out;
//   7. the result is ApproverReply::verifySigned of what was read.
// Every failure (no approver listening, time-out, a reply too large,
// unsigned, signed by another key, for another nonce or another request)
// gives no result. The client reports nothing else: no message, no log.
//
// A time-out is a finite, non-negative number of seconds below 2147483.648
// (2^31 ms); any other value is refused with std::invalid_argument when the
// client is made or check() is called. The product's time-out is 15 s.
//
// Thread safety: a client is an immutable value; any number of calls may run
// at once, each blocking its own thread for at most about twice the time-out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "MarnowPlatform/approval/Ed25519ApprovalChecker.hpp"
#include "core/approval/ApproverProtocol.hpp"

namespace marnow {

class ApproverClient {
  public:
    static constexpr double productTimeoutSeconds = 15.0;
    // The longest socket path: 103 bytes with its terminating zero.
    static constexpr std::size_t maxSocketPathBytes = 102;

    // A client of the approver at `socketPath`; its checker is made from
    // `publicKey` (raw 32 bytes) when that is given and usable, else absent.
    ApproverClient(std::string socketPath, std::optional<std::string_view> publicKey, double timeoutSeconds);

    // The client the control tool uses: the default socket path, the key the
    // build carries (Product::approvalPublicKeyHex read with
    // ApprovalTokens::publicKey) and the 15-second time-out. With the
    // delivered empty key it has no checker.
    static ApproverClient forProduct();
    // The same with the key given as hexadecimal text.
    static ApproverClient forKeyHex(std::string_view publicKeyHex);

    // $HOME (or the password database's home folder when HOME is unset or
    // not absolute) + "/Library/Application Support/" + Product::displayName +
    // "Approver/approver.sock": the approver's socket in the user's own
    // Application Support folder.
    static std::string defaultSocketPath();

    const std::string& socketPath() const noexcept { return socketPath_; }
    const std::optional<Ed25519ApprovalChecker>& checker() const noexcept { return checker_; }
    double timeout() const noexcept { return timeout_; }

    // Asks the approver to mark the token of that label and job-file hash as
    // spent; true only when a verified reply says spent true.
    bool spend(std::string_view label, std::string_view sha256) const;

    // Asks the approver about a label, waiting `waitingSeconds` instead of
    // the time-out; the verified reply unchanged, or nothing.
    std::optional<ApproverReply> check(std::string_view label, double waitingSeconds) const;

  private:
    std::optional<ApproverReply> exchange(const ApproverRequest& request, double timeoutSeconds) const;

    std::string socketPath_;
    std::optional<Ed25519ApprovalChecker> checker_;
    double timeout_;
};

}  // namespace marnow
