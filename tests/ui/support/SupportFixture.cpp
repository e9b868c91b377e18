#include "tests/ui/support/SupportFixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "MarnowPlatform/ledger/HMACLedgerSigner.hpp"
#include "MarnowPlatform/state/LocalStateFileSystem.hpp"
#include "MarnowPlatform/state/StateStore.hpp"

namespace marnow::ui::test {

SupportFixture::SupportFixture(const std::string& root)
    : supportDir_(root + "/support"),
      signer_(std::make_shared<const HMACLedgerSigner>(std::string(HMACLedgerSigner::kKeySize, '\x6b'))) {
    ::mkdir(supportDir_.c_str(), 0700);
    ::mkdir((supportDir_ + "/jobs").c_str(), 0700);
}

JobStore SupportFixture::store() const {
    return JobStore(supportDir_, 30 * 86400.0, {}, {}, JobStoreSeams{nullptr, signer_});
}

std::string SupportFixture::writeJob(std::string_view json) const {
    const JobDefinition job = JobDefinition::decode(json);
    store().writeNew(job);
    return store().path(job.label);
}

std::string SupportFixture::writeRawJob(const std::string& label, std::string_view bytes) const {
    const std::string path = store().path(label);
    writeFile(path, bytes);
    ::chmod(path.c_str(), 0600);
    return path;
}

void SupportFixture::approve(const std::string& label) const {
    const std::string bytes = readFile(store().path(label));
    store().ledger().update([&](HashLedger& ledger) { ledger.record(label, bytes); });
}

void SupportFixture::appendRun(const RunRecord& record) const {
    StateStore(supportDir_, std::make_shared<LocalStateFileSystem>()).appendRun(record);
}

void SupportFixture::appendRunLine(std::string_view line) const {
    std::ofstream out(supportDir_ + "/runs.jsonl", std::ios::binary | std::ios::app);
    out << line << '\n';
    if (!out) {
        throw std::runtime_error("cannot append to runs.jsonl");
    }
}

void SupportFixture::writeFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string SupportFixture::readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

}  // namespace marnow::ui::test
