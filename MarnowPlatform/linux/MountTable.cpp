#include "MarnowPlatform/linux/MountTable.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

namespace marnow {

namespace {

// mountinfo escapes blanks, tabs, line feeds and backslashes as \ooo.
std::string unescaped(const std::string& field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// The whole file from its start; empty when it cannot be read.
std::string readAll(int fd) {
    std::string text;
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        return text;
    }
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Whether `folder` is `path` or a folder above it (both lexically normal).
bool holds(const std::string& folder, const std::string& path) {
    if (folder == "/") {
        return true;
    }
    return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

MountTable::MountTable() {
    fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    const MutexLock lock(mutex_);
    if (fd_ >= 0) {
        mounts_ = parse(readAll(fd_));
    }
}

MountTable::MountTable(std::vector<MountPoint> fixed) : fixed_(true) {
    const MutexLock lock(mutex_);
    mounts_ = std::move(fixed);
}

std::shared_ptr<MountTable> MountTable::fromText(const std::string& mountinfo) {
    return std::shared_ptr<MountTable>(new MountTable(parse(mountinfo)));
}

MountTable::~MountTable() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::vector<MountPoint> MountTable::parse(const std::string& mountinfo) {
    std::vector<MountPoint> out;
    std::istringstream lines(mountinfo);
    std::string line;
    while (std::getline(lines, line)) {
        // id parent major:minor root mount-point options ...
        std::istringstream fields(line);
        std::string id;
        std::string parent;
        std::string device;
        std::string root;
        std::string point;
        if (!(fields >> id >> parent >> device >> root >> point) || point.empty() || point.front() != '/') {
            continue;
        }
        MountPoint mount;
        try {
            std::size_t used = 0;
            mount.id = std::stoll(id, &used);
            if (used != id.size()) {
                continue;
            }
        } catch (const std::exception&) {
            continue;
        }
        mount.path = lexicallyNormal(unescaped(point));
        // ... optional fields, then "-", the file system's type and source.
        std::string field;
        while (fields >> field && field != "-") {
        }
        if (field == "-") {
            fields >> mount.fsType;
        }
        out.push_back(std::move(mount));
    }
    return out;
}

std::string MountTable::lexicallyNormal(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string::npos) {
            slash = path.size();
        }
        const std::string part = path.substr(at, slash - at);
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = slash + 1;
    }
    std::string out;
    for (const auto& part : parts) {
        out += "/" + part;
    }
    return out.empty() ? "/" : out;
}

void MountTable::refreshIfChanged() {
    if (fixed_ || fd_ < 0) {
        return;
    }
    pollfd watched{fd_, POLLPRI, 0};
    if (::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLPRI | POLLERR)) != 0) {
        mounts_ = parse(readAll(fd_));
    }
}

MountPoint MountTable::mountOf(const std::string& path) {
    const std::string normal = lexicallyNormal(path);
    const MutexLock lock(mutex_);
    refreshIfChanged();
    const MountPoint* best = nullptr;
    for (const auto& mount : mounts_) {
        // Later entries hide earlier ones on the same point: >= keeps the last.
        if (holds(mount.path, normal) && (best == nullptr || mount.path.size() >= best->path.size())) {
            best = &mount;
        }
    }
    return best != nullptr ? *best : MountPoint{0, "/", {}};
}

bool MountTable::kernelSeesEveryChange(const std::string& fsType) {
    // Disk and memory file systems this kernel writes itself (an overlay's
    // changes are made through it).
    static const char* const kLocal[] = {"ext2",     "ext3",     "ext4",     "xfs",   "btrfs", "f2fs",
                                         "jfs",      "reiserfs", "bcachefs", "zfs",   "tmpfs", "ramfs",
                                         "overlay",  "vfat",     "exfat",    "msdos", "ntfs3", "hfsplus",
                                         "squashfs", "iso9660",  "udf"};
    for (const char* local : kLocal) {
        if (fsType == local) {
            return true;
        }
    }
    return false;
}

}  // namespace marnow
