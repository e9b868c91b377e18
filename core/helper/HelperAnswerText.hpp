// HelperAnswerText: what the owner reads when the daemon asked the
// privileged helper to start or stop a root job and it did not happen: the
// job's last skipped start (status, list, the run record), the `health`
// alert, and the error of a manual start. Each text names who was refused
// or what did not answer, and what to do:
//
//   no helper client          "this marnowd does not use the privileged helper
//                              (a daemon started with --support-dir runs no root
//                              jobs)"
//   no socket, and no helper program at its installed path
//                             "root jobs need the privileged helper, which is not
//                              installed: install it with scripts/install-local.sh
//                              --root-owned (README: Root jobs)"
//   no socket, or nobody listening on it
//                             "the helper does not answer at <socket> (<system
//                              text>); start it (README: Root jobs)"
//   any other failure to reach it
//                             "the helper does not answer at <socket> (<text>);
//                              its log says why (README: Root jobs)"
//   no answer in time         "the privileged helper did not answer in time
//                              (<text>)"
//   an answer that is no response
//                             "the helper at <socket> gave an answer that could
//                              not be read (<text>)"
//   the helper serves this daemon not at all, and this daemon's program is no
//   longer the file at its path
//                             "the helper refused this marnowd: its program was
//                              replaced on disk (a reinstall); restart marnowd"
//   the same refusal otherwise
//                             "the helper refused this marnowd (this process may
//                              not use the helper): it serves only the installed
//                              marnowd of the user at the console"
//   any other refusal before the helper read the request (no id)
//                             "the helper refused this marnowd (<message>)"
//   any other error           the helper's own message (a job it has not
//                              approved: "not approved in the helper: approve it
//                              in Settings → Root jobs")
//
// The two facts beside the answer are looked up by the caller, and only when
// needed() says the text depends on them; a fact not looked up counts as
// "installed" and "not replaced".
//
// Pure functions of plain values; thread-safe as any value.
#pragma once

#include <optional>
#include <string>

#include "core/helper/HelperMessages.hpp"

namespace marnow {

struct HelperAnswerFacts {
    // The helper's socket, as the texts name it.
    std::string socketPath;
    // Whether the helper's program is at its installed path.
    std::optional<bool> helperInstalled;
    // Whether the program this daemon runs was replaced on disk since it
    // started (its file is no longer the one at its path).
    std::optional<bool> daemonReplaced;
};

struct HelperAnswerText {
    HelperAnswerText() = delete;

    // Which facts the text of `answer` depends on.
    struct Needed {
        bool helperInstalled = false;
        bool daemonReplaced = false;
    };
    static Needed needed(const HelperExchangeResult& answer) noexcept;

    // The text for an answer that is a transport error or a response
    // carrying an error; nothing for a response without one. A response
    // whose error is invalidState (the job runs already) has its message.
    static std::optional<std::string> problem(const HelperExchangeResult& answer,
                                              const HelperAnswerFacts& facts);

    // The text of a daemon that holds no helper client.
    static std::string noClient();

    // Whether a response is the helper's refusal of the asking program
    // itself (it serves it no verb at all), as opposed to one of the job.
    static bool refusesThePeer(const HelperResponse& response) noexcept;
};

}  // namespace marnow
