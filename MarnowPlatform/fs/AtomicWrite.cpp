#include "MarnowPlatform/fs/AtomicWrite.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/fs/WriteAll.hpp"
#include "MarnowPlatform/util/UUID.hpp"
#include "core/ledger/LedgerError.hpp"

namespace marnow {

std::string randomUUIDText() {
    return UUID::random().string();
}

void atomicWrite(std::string_view data, const std::string& path, FileEnv& env) {
    const Replaced replaced = replaceFile(data, path, ReplaceOptions{}, env);
    if (!replaced.error) {
        return;
    }
    const FileError& error = *replaced.error;
    switch (error.call) {
        case FileCall::create:
            throw LedgerError::io("cannot create " + error.path + ": " + errnoText(error.error));
        case FileCall::rename:
            throw LedgerError::io("cannot replace " + error.path + ": " + errnoText(error.error));
        default:
            throw LedgerError::io("cannot write " + error.path + ": " + errnoText(error.error));
    }
}

int renameExclusive(const std::string& from, const std::string& to, FileEnv& env) {
    if (env.renameat2(from.c_str(), to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    const int error = errno;
    if (error != EINVAL && error != ENOSYS) {
        return error;
    }
    // No RENAME_NOREPLACE here: a hard link is created only when `to` does
    // not exist, then the old name goes.
    if (env.link(from.c_str(), to.c_str()) != 0) {
        return errno;
    }
    if (env.unlink(from.c_str()) != 0) {
        const int unlinkError = errno;
        env.unlink(to.c_str());  // leave things as they were
        return unlinkError;
    }
    return 0;
}

}  // namespace marnow
