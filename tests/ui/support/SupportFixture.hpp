// SupportFixture: a support folder for the app's tests and the screenshot
// tool's fixture scenes: job files written through the job store (with a
// test ledger key of its own, so jobs can be approved), run records through
// the state store, log files.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "MarnowPlatform/store/JobStore.hpp"
#include "core/ledger/LedgerSigner.hpp"
#include "core/state/RunRecord.hpp"

namespace marnow::ui::test {

class SupportFixture {
  public:
    // Uses `root` + "/support" (made with the jobs folder, mode 0700).
    explicit SupportFixture(const std::string& root);

    const std::string& supportDir() const noexcept { return supportDir_; }
    // A job store over the folder signing with the fixture's key.
    JobStore store() const;
    const std::shared_ptr<const LedgerSigner>& signer() const noexcept { return signer_; }

    // Writes a job file from its JSON text (decoded and validated by the
    // store, unapproved); returns the path.
    std::string writeJob(std::string_view json) const;
    // Writes the bytes as the label's job file as they stand, without the
    // store's checks (a hand-edited file); returns the path.
    std::string writeRawJob(const std::string& label, std::string_view bytes) const;
    // Records the job file's current bytes as approved.
    void approve(const std::string& label) const;
    // Appends a run record to runs.jsonl.
    void appendRun(const RunRecord& record) const;
    // One line of runs.jsonl as another writer wrote it (a line feed is
    // added).
    void appendRunLine(std::string_view line) const;
    // Writes a file anywhere (parents must exist).
    static void writeFile(const std::string& path, std::string_view bytes);
    static std::string readFile(const std::string& path);

  private:
    std::string supportDir_;
    std::shared_ptr<const LedgerSigner> signer_;
};

}  // namespace marnow::ui::test
