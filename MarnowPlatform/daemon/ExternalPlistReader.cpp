#include "MarnowPlatform/daemon/ExternalPlistReader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "MarnowPlatform/fs/FolderNames.hpp"
#include "MarnowPlatform/fs/ReadFile.hpp"
#include "MarnowPlatform/fs/VolumeCalls.hpp"
#include "core/absorption/PlistImporter.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "core/plist/PropertyList.hpp"

namespace marnow {

namespace {

std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(time.tv_nsec);
}

bool isPlistName(const std::string& name) {
    return !name.starts_with('.') && name.ends_with(".plist");
}

}  // namespace

ExternalPlistReader::ExternalPlistReader()
    : ExternalPlistReader([](const std::string&, std::string_view bytes) { return labelOf(bytes); }) {}

ExternalPlistReader::ExternalPlistReader(Decoder decoder, Stat stat)
    : decoder_(std::move(decoder)),
      stat_(stat ? std::move(stat) : Stat([](const std::string& path, struct stat& out) {
          return ::stat(path.c_str(), &out) == 0 ? 0 : errno;
      })) {}

std::optional<std::string> ExternalPlistReader::labelOf(std::string_view bytes) {
    const std::optional<PlistValue> plist = PropertyList::read(bytes);
    const PlistValue* label = plist ? plist->find("Label") : nullptr;
    if (label == nullptr || label->ifString() == nullptr || label->ifString()->empty()) {
        return std::nullopt;
    }
    return *label->ifString();
}

ExternalPlistRead ExternalPlistReader::read(const std::string& path, bool fresh) {
    const auto stampOf = [](const struct stat& info) {
        return Stamp{static_cast<std::int64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                     static_cast<std::int64_t>(info.st_size), nanoseconds(info.st_mtim),
                     nanoseconds(info.st_ctim)};
    };
    const auto forget = [this, &path] {
        const MutexLock lock(mutex_);
        known_.erase(path);
    };
    ExternalPlistRead out;
    out.path = path;
    FileRead got;
    {
        // The status, the opening and the reading: one call on the path.
        const PathCall call(path);
        if (!call) {
            out.silent = true;
            return out;
        }
        struct stat info {};
        if (stat_(path, info) != 0) {
            forget();
            out.gone = true;
            return out;
        }
        if (!fresh) {
            const MutexLock lock(mutex_);
            if (const auto known = known_.find(path);
                known != known_.end() && known->second.stamp == stampOf(info)) {
                return known->second.read;
            }
        }
        if (!S_ISREG(info.st_mode) || info.st_size < 0 ||
            static_cast<std::uint64_t>(info.st_size) > PlistImporter::maxPlistBytes) {
            forget();
            return out;
        }
        got = readRegularFile(path, PlistImporter::maxPlistBytes);
    }
    if (!got) {
        forget();
        out.gone = got.error->missing();
        return out;
    }
    out.label = decoder_(path, got.bytes);
    if (out.label) {
        out.sha256 = LedgerHash::sha256Hex(got.bytes);
    }
    // Remembered with the status of what was read, not of what was looked
    // at before: a change in between is seen at the next look.
    const MutexLock lock(mutex_);
    known_[path] = Known{stampOf(got.info), out};
    return out;
}

std::vector<ExternalPlistRead> ExternalPlistReader::scan(const std::string& folder,
                                                         const std::atomic<bool>* stop) {
    std::optional<std::vector<std::string>> names;
    if (const PathCall call(folder); call) {
        names = folderNames(folder);
    }
    if (!names) {
        return {};
    }
    std::erase_if(*names, [](const std::string& name) { return !isPlistName(name); });
    std::sort(names->begin(), names->end());
    std::vector<ExternalPlistRead> reads;
    std::set<std::string> paths;
    for (const std::string& name : *names) {
        if (stop != nullptr && stop->load()) {
            return {};
        }
        paths.insert(folder + "/" + name);
        reads.push_back(read(folder + "/" + name, false));
    }
    const MutexLock lock(mutex_);
    std::erase_if(known_, [&](const auto& entry) {
        const std::string& path = entry.first;
        return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/' &&
               path.find('/', folder.size() + 1) == std::string::npos && !paths.contains(path);
    });
    return reads;
}

}  // namespace marnow
