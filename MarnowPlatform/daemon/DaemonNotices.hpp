// DaemonNotices: the daemon's notice list and its file, absorbed.json in the
// support directory.
//
// load() replaces the list with what the file holds (nothing for a missing,
// unreadable, undecodable or other-schema file; no size limit, nothing
// logged, nothing cut). append() adds one notice, drops the oldest beyond
// `maxNotices`, and rewrites the whole file through daemonAtomicWrite; a
// failed write is logged "absorbed.write.failed" {error} and the notice stays
// in memory, so the next append writes it again. drop() takes away the
// notices that no longer hold (a file approved since, a ledger trusted
// again) and rewrites the file the same way, only when it took one away.
//
// Not thread-safe: owned by the daemon and used on its executor only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "MarnowPlatform/log/TesselLog.hpp"
#include "core/SupportLayout.hpp"
#include "core/daemon/AbsorbedNotice.hpp"

namespace marnow {

class DaemonNotices {
  public:
    DaemonNotices(std::string supportDir, std::int64_t maxNotices, TesselLog log);

    // The notices of absorbed.json, oldest first.
    std::vector<AbsorbedNotice> read() const;
    void load() { notices_ = read(); }

    void append(AbsorbedNotice notice);
    // Takes away every notice `noLongerHolds` accepts; how many it took.
    std::size_t drop(const std::function<bool(const AbsorbedNotice&)>& noLongerHolds);

    const std::vector<AbsorbedNotice>& list() const noexcept { return notices_; }
    std::string path() const { return SupportLayout(supportDir_).absorbedFile(); }

  private:
    void write();

    std::string supportDir_;
    std::int64_t maxNotices_;
    TesselLog log_;
    std::vector<AbsorbedNotice> notices_;
};

}  // namespace marnow
