// What the job-store tests share: a support directory in a private temporary
// folder, a store over it with its own ledger key, jobs, and ledger helpers.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "MarnowPlatform/ledger/HMACLedgerSigner.hpp"
#include "MarnowPlatform/store/JobStore.hpp"
#include "tests/platform/fs/FaultInjectingFileEnv.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow::test {

inline const std::shared_ptr<const LedgerSigner>& storeTestKey() {
    static const std::shared_ptr<const LedgerSigner> key =
        std::make_shared<const HMACLedgerSigner>(std::string(32, '\x5a'));
    return key;
}

// A valid job that runs on request only.
inline JobDefinition makeJob(const std::string& label, const std::string& argument = "hi") {
    return JobDefinition::decode(R"({"label":")" + label + R"(","argv":["/bin/echo",")" + argument +
                                 R"("],"triggers":{"manual":true}})");
}

class StoreTest : public ::testing::Test {
  protected:
    static constexpr double kRetention = 30 * 86400.0;

    StoreTest() : support_(temp_.file("support")) {}

    JobStore store(JobStore::Hook beforeRename = {}, JobStore::Hook beforeCreate = {}) {
        return JobStore(support_, kRetention, std::move(beforeRename), std::move(beforeCreate),
                        JobStoreSeams{&files_, storeTestKey()});
    }
    std::string jobsDir() const { return support_ + "/jobs"; }
    std::string trashDir() const { return support_ + "/jobs/.trash"; }
    std::string jobPath(const std::string& label) const { return jobsDir() + "/" + label + ".json"; }

    // The ledger as it stands on disk (an empty one when there is none).
    HashLedger ledgerNow() {
        const auto loaded = store().ledger().read();
        EXPECT_FALSE(loaded.isCorrupt()) << loaded.stateText();
        return loaded.ifOk() != nullptr ? *loaded.ifOk() : HashLedger();
    }
    void approve(const std::string& label, const std::string& bytes) {
        store().ledger().update([&](HashLedger& l) { l.record(label, bytes); });
    }
    // Writes a job file directly, as an editor outside the store would.
    void putJob(const std::string& label, const std::string& bytes) {
        ::mkdir(support_.c_str(), 0700);
        ::mkdir(jobsDir().c_str(), 0700);
        writeFile(jobPath(label), bytes);
    }
    // Names in a folder that begin with a dot (temporary files, the trash).
    static std::vector<std::string> hiddenNames(const std::string& folder) {
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(folder.c_str())) {
            while (const dirent* e = ::readdir(dir)) {
                const std::string name = e->d_name;
                if (name != "." && name != ".." && name.starts_with('.') && name != ".trash") {
                    names.push_back(name);
                }
            }
            ::closedir(dir);
        }
        return names;
    }

    TempDir temp_;
    std::string support_;
    FaultInjectingFileEnv files_;
};

// Runs `body` and gives the JobStoreError it throws; fails the test when it
// throws nothing.
template <typename Body>
JobStoreError storeError(Body&& body) {
    try {
        body();
    } catch (const JobStoreError& e) {
        return e;
    }
    ADD_FAILURE() << "no JobStoreError";
    return JobStoreError::io("(none)");
}

}  // namespace marnow::test
