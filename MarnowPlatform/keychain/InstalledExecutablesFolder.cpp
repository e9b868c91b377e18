// The folder of the programs that the ledger key trusts, fixed when the
// program is built. Kept apart from the platform library so that one build
// can link the same sources for either location: the build tree's program
// folder (development) or the installed app bundle's.
#include "MarnowPlatform/keychain/KeychainLedgerKey.hpp"

#ifndef MARNOW_INSTALLED_EXECUTABLES_DIR
#define MARNOW_INSTALLED_EXECUTABLES_DIR "/Applications/Marnow.app/Contents/MacOS"
#endif

namespace marnow {

const std::string& KeychainLedgerKey::installedExecutablesFolder() {
    static const std::string folder = MARNOW_INSTALLED_EXECUTABLES_DIR;
    return folder;
}

}  // namespace marnow
