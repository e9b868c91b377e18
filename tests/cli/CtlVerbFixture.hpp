// What the tests of the job-file, approval and ledger verbs share: a support
// directory, the process-wide ledger signer set to a test key, and an
// environment whose terminal answers, owner presence and key operations the
// test chooses.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MarnowPlatform/ledger/HMACLedgerSigner.hpp"
#include "MarnowPlatform/ledger/LedgerSigners.hpp"
#include "MarnowPlatform/store/JobStore.hpp"
#include "cli/CtlMain.hpp"
#include "core/json/JSON.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "tests/cli/CtlTestSupport.hpp"

namespace marnow::test {

inline const std::shared_ptr<const LedgerSigner>& ctlTestKey() {
    static const std::shared_ptr<const LedgerSigner> key =
        std::make_shared<const HMACLedgerSigner>(std::string(32, '\x33'));
    return key;
}

class CtlVerbTest : public ::testing::Test {
  protected:
    using Args = std::vector<std::string>;

    static void SetUpTestSuite() { LedgerSigners::install(ctlTestKey()); }

    TempDir dir{"ctl-verbs"};
    std::string support = dir.path() + "/support";
    std::shared_ptr<Captured> captured = std::make_shared<Captured>();
    bool interactive = false;
    std::deque<std::string> answers;         // lines the owner types; then end of input
    int questions = 0;                       // lines read
    std::optional<PresenceAnswer> presence;  // nothing: the environment has no ownerPresence
    std::vector<std::string> reasons;        // every owner-presence reason asked
    std::function<void()> onPresence;        // runs while the owner is asked
    std::function<void(CtlEnvironment&)> adjust;

    CtlEnvironment environment() {
        CtlEnvironment env = capturedEnvironment(captured, dir.path());
        env.isInteractive = interactive;
        env.readLine = [this]() -> std::optional<std::string> {
            ++questions;
            if (answers.empty()) {
                return std::nullopt;
            }
            std::string line = answers.front();
            answers.pop_front();
            return line;
        };
        if (presence) {
            env.ownerPresence = [this](const std::string& reason) -> PresenceAnswer {
                reasons.push_back(reason);
                if (onPresence) {
                    onPresence();
                }
                return *presence;
            };
        }
        if (adjust) {
            adjust(env);
        }
        return env;
    }

    std::int32_t run(Args args, bool json = false) {
        *captured = Captured{};
        args.insert(args.begin(), {"--support-dir", support});
        if (json) {
            args.push_back("--json");
        }
        return ctlMain(args, environment());
    }

    JSONValue outJSON() const {
        auto parsed = json::parse(captured->out);
        EXPECT_TRUE(parsed.ok()) << captured->out;
        return parsed.ok() ? std::move(parsed).value() : JSONValue();
    }

    std::string jobPath(const std::string& label) const { return support + "/jobs/" + label + ".json"; }
    JobStore store() const { return JobStore::configured(support); }
    LedgerFile ledgerFile() const { return LedgerFile(support); }

    HashLedger ledgerNow() const {
        const auto loaded = ledgerFile().read();
        EXPECT_FALSE(loaded.isCorrupt()) << loaded.stateText();
        return loaded.ifOk() != nullptr ? *loaded.ifOk() : HashLedger();
    }
    bool approved(const std::string& label) const {
        return ledgerNow().approves(label, readFile(jobPath(label)));
    }
    std::string sha(const std::string& label) const {
        return LedgerHash::sha256Hex(readFile(jobPath(label)));
    }

    // Writes a job file as an editor outside the tool would.
    void putJob(const std::string& label, const std::string& bytes) const {
        ::mkdir(support.c_str(), 0700);
        ::mkdir((support + "/jobs").c_str(), 0700);
        writeFile(jobPath(label), bytes);
    }
    // A valid job running `program` every hour, written and approved.
    void putApproved(const std::string& label, const std::string& triggers = R"({"interval":3600})",
                     const std::string& program = "/bin/echo") const {
        putJob(label, JobDefinition::decode(R"({"label":")" + label + R"(","argv":[")" + program +
                                            R"(","hi"],"enabled":true,"triggers":)" + triggers + "}")
                          .encoded());
        approve(label);
    }
    void approve(const std::string& label) const {
        const std::string bytes = readFile(jobPath(label));
        ledgerFile().update([&](HashLedger& l) { l.record(label, bytes); });
    }
};

}  // namespace marnow::test
