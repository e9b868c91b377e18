// ExternalPlistReader: reads the launchd property lists of the folders the
// daemon looks at, and remembers what each file held, so that a file is
// decoded once per change and not at every look.
//
//   read(path, fresh)   one list: its label and the hash of its bytes, or
//                       that it holds no list with a label, or that it is
//                       gone, or that it does not answer. A file whose status
//                       (device, inode, size, modification and change times)
//                       is what it was at its last read gives that read's
//                       answer without being opened, unless `fresh`: a
//                       watcher reported the name, and a rewrite within the
//                       times' resolution would not show in them.
//   scan(folder, stop)  every list of a folder ("*.plist" not beginning with
//                       "."), in ascending name order, as read() without
//                       `fresh` gives it; a folder that cannot be listed, or
//                       does not answer, gives none. What is remembered of
//                       the folder's files that are gone is dropped. Once
//                       `stop` is set (when given), no further file is read
//                       and the scan gives none, forgetting nothing.
//
// A file is read only when it is a regular file (links followed; opening
// never waits for a writer) of at most PlistImporter::maxPlistBytes bytes.
// The decoder turns its bytes into the label; by default the property-list
// reader, with its memory budget, and the top dictionary's non-empty string
// "Label". Nothing is logged.
//
// A file is gone when its status cannot be taken (missing, or a folder on
// the way that may not be entered); a file that exists but cannot be read or
// decoded holds no label and is not gone.
//
// A link may lead onto a volume that stopped answering, and a folder may lie
// on one. So the calls on a file (its status, its opening and reading) are
// one call on its path, and a folder's listing one on the folder, each made
// through the calling thread's volume calls (PathCall, VolumeCalls.hpp): a
// call there is timed from when it begins and let go when it outlives its
// time-out, and a path (or mount) whose call is out past it is refused at
// once. A file refused there does not answer (`silent`): it holds no label,
// is not gone, and what is remembered of it stays. The decode runs after the
// call. On a thread without volume calls every call is made.
//
// Thread-safe: the daemon calls it in hops of its volume calls. What it
// remembers is guarded by a mutex; the decoder runs outside it and must be
// safe to call from any thread.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MarnowPlatform/util/ThreadAnnotations.hpp"

namespace marnow {

struct ExternalPlistRead {
    std::string path;
    bool gone = false;
    // Its call was refused: it, or its volume, does not answer.
    bool silent = false;
    // The list's label and the lower-case hexadecimal SHA-256 of its bytes.
    std::optional<std::string> label;
    std::string sha256;
    friend bool operator==(const ExternalPlistRead&, const ExternalPlistRead&) = default;
};

class ExternalPlistReader {
  public:
    // The label of the list a file holds (its path and bytes), or nothing.
    using Decoder =
        std::function<std::optional<std::string>(const std::string& path, std::string_view bytes)>;

    // The status of a file, links followed: 0, or the errno of the failure.
    using Stat = std::function<int(const std::string& path, struct stat& out)>;

    ExternalPlistReader();
    // An empty `stat`: the system's.
    explicit ExternalPlistReader(Decoder decoder, Stat stat = {});

    ExternalPlistRead read(const std::string& path, bool fresh);
    std::vector<ExternalPlistRead> scan(const std::string& folder, const std::atomic<bool>* stop = nullptr);

    // The default decoder.
    static std::optional<std::string> labelOf(std::string_view bytes);

  private:
    // What a file's status says of its content.
    struct Stamp {
        std::int64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modified = 0;
        std::int64_t changed = 0;
        friend bool operator==(const Stamp&, const Stamp&) = default;
    };
    struct Known {
        Stamp stamp;
        ExternalPlistRead read;
    };

    Decoder decoder_;
    Stat stat_;
    Mutex mutex_;
    std::map<std::string, Known> known_ GUARDED_BY(mutex_);
};

}  // namespace marnow
