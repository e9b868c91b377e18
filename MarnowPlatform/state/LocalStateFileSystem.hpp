// LocalStateFileSystem: StateFileSystem on POSIX calls.
//
//   read             open(O_RDONLY|O_NONBLOCK), so a FIFO never blocks;
//                    ENOENT gives absent; fstat of the descriptor: a folder
//                    fails with EISDIR, anything else that is not a regular
//                    file with notRegularFile; 64 KiB reads until end of
//                    file; no size limit.
//   readAtMost       as read, but stops after maxBytes + 1 bytes, whatever
//                    the file's size claims.
//   replace          replaceFile (MarnowPlatform/fs/ReplaceFile.hpp) with a
//                    hidden temporary name: open(O_WRONLY|O_CREAT|O_EXCL|
//                    O_NOFOLLOW, 0600); every byte written; fsync; close
//                    (its failure ignored); rename over the target; fsync of
//                    the folder. A failure of the open, write, fsync or
//                    rename names the temporary file.
//   rename           rename(2), then fsync of the target's folder (a failure
//                    of that folder sync is ignored).
//   append           open(O_WRONLY|O_APPEND|O_CREAT, 0600); every byte
//                    written; no fsync. A write that fails part-way is taken
//                    back (ftruncate to the length before), so a full disk
//                    never leaves a torn line.
//   size             stat (following links); ENOENT gives absent.
//   remove           unlink; ENOENT is success.
//   list             opendir/readdir; ENOENT gives an empty list; names in
//                    the order the system gives them.
//   createDirectory  mkdir of each missing component with mode 0700 (set
//                    explicitly, whatever the umask); an existing folder, or a
//                    link to one, is no error; anything else in the way fails
//                    with ENOTDIR for that component.
//
// Every descriptor is opened close-on-exec. Interrupted calls are repeated
// and short writes continued. Failures throw StateFileSystemError whose
// description names the call ("open", "fstat", "read", "write", "fsync", "rename",
// "unlink", "stat", "opendir", "readdir", "mkdir"), the path (the source path
// for rename, the component that failed for mkdir) and strerror of errno.
//
// Reads, replacements and appends reach the disk through a FileEnv (the real one
// unless a test gives its own). Stateless; safe to use from any number of
// threads.
#pragma once

#include "MarnowPlatform/fs/FileEnv.hpp"
#include "core/state/StateFileSystem.hpp"

namespace marnow {

class LocalStateFileSystem final : public StateFileSystem {
  public:
    explicit LocalStateFileSystem(FileEnv& files = FileEnv::system()) noexcept : files_(files) {}

    std::optional<std::string> read(const std::string& path) override;
    std::optional<std::string> readAtMost(const std::string& path, std::size_t maxBytes) override;
    void replace(std::string_view data, const std::string& path) override;
    void rename(const std::string& from, const std::string& to) override;
    void append(std::string_view data, const std::string& path) override;
    std::optional<std::int64_t> size(const std::string& path) override;
    void remove(const std::string& path) override;
    std::vector<std::string> list(const std::string& directory) override;
    void createDirectory(const std::string& path) override;

  private:
    FileEnv& files_;
};

}  // namespace marnow
