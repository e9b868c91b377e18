// MountTable: which mount a path lies on, read from /proc/self/mountinfo,
// the kernel's own table, without touching any mounted volume (a volume
// whose server has gone away answers nothing, but its line in the table is
// there as long as it is mounted).
//
// mountOf() matches the path lexically: "." and empty components are
// dropped and ".." takes off the component before it, then the longest
// mount point that is the path or a folder above it wins (of two mounts on
// one point, the later, which hides the other). Symbolic links are not
// followed (that would touch the volumes), so a link into another mount is
// attributed to the mount the link lies on; callers that judge a volume by
// a path keep that in mind.
//
// The table is read once and again only when the kernel says it changed:
// the open table file polls with POLLPRI after a mount or an unmount, and
// each lookup asks that poll without waiting. fromText() parses a table
// given as text, for tests; such a table never changes.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MarnowPlatform/util/ThreadAnnotations.hpp"

namespace marnow {

struct MountPoint {
    // The kernel's mount id: a mount made again at the same point has a new id.
    std::int64_t id = 0;
    std::string path;
    // The file system's type as the table names it ("ext4", "nfs4",
    // "fuse.sshfs"); empty when unknown.
    std::string fsType;

    friend bool operator==(const MountPoint&, const MountPoint&) = default;
};

class MountTable {
  public:
    // The table of this process's mount namespace.
    MountTable();
    // A fixed table parsed from mountinfo text (lines that cannot be read
    // are skipped).
    static std::shared_ptr<MountTable> fromText(const std::string& mountinfo);
    ~MountTable();
    MountTable(const MountTable&) = delete;
    MountTable& operator=(const MountTable&) = delete;

    // The mount that holds `path` (absolute; a relative path is taken from
    // "/"); "/" with id 0 when the table could not be read.
    MountPoint mountOf(const std::string& path);

    // Whether the kernel sees every change made on a file system of this
    // type, so that an inotify watch on it misses none: true for the disk
    // and memory file systems, false for network, cluster and FUSE file
    // systems (a change made by another machine, or behind the FUSE
    // server's back, is never reported) and for a type it does not know.
    static bool kernelSeesEveryChange(const std::string& fsType);

    // `path` with "." and empty components dropped and ".." applied, always
    // absolute, without a trailing slash (except "/").
    static std::string lexicallyNormal(const std::string& path);
    // The entries of mountinfo text, in the order given.
    static std::vector<MountPoint> parse(const std::string& mountinfo);

  private:
    explicit MountTable(std::vector<MountPoint> fixed);
    void refreshIfChanged() REQUIRES(mutex_);

    Mutex mutex_;
    int fd_ = -1;
    bool fixed_ = false;
    std::vector<MountPoint> mounts_ GUARDED_BY(mutex_);
};

}  // namespace marnow
