#include "MarnowPlatform/daemon/DaemonNotices.hpp"

#include <exception>

#include "MarnowPlatform/daemon/DaemonAtomicWrite.hpp"
#include "MarnowPlatform/state/LocalStateFileSystem.hpp"

namespace marnow {

DaemonNotices::DaemonNotices(std::string supportDir, std::int64_t maxNotices, TesselLog log)
    : supportDir_(std::move(supportDir)),
      maxNotices_(maxNotices < 0 ? 0 : maxNotices),
      log_(std::move(log)) {}

std::vector<AbsorbedNotice> DaemonNotices::read() const {
    try {
        const auto bytes = LocalStateFileSystem().read(path());
        return bytes ? AbsorbedNoticeFile::decode(*bytes) : std::vector<AbsorbedNotice>{};
    } catch (const std::exception&) {
        return {};
    }
}

void DaemonNotices::append(AbsorbedNotice notice) {
    notices_.push_back(std::move(notice));
    const auto limit = static_cast<std::size_t>(maxNotices_);
    if (notices_.size() > limit) {
        notices_.erase(notices_.begin(),
                       notices_.begin() + static_cast<std::ptrdiff_t>(notices_.size() - limit));
    }
    write();
}

std::size_t DaemonNotices::drop(const std::function<bool(const AbsorbedNotice&)>& noLongerHolds) {
    const std::size_t dropped = std::erase_if(notices_, noLongerHolds);
    if (dropped > 0) {
        write();
    }
    return dropped;
}

void DaemonNotices::write() {
    try {
        daemonAtomicWrite(AbsorbedNoticeFile::encode(notices_), path());
    } catch (const std::exception& e) {
        log_.error("absorbed.write.failed", {{"error", e.what()}});
    }
}

}  // namespace marnow
