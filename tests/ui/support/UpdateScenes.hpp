// Software-update sessions for the view tests and the screenshot tool: an
// app bundle of their own under `root` whose Info.plist names a file:// feed
// and an Ed25519 key made here, its version `version`, and the updater the
// app makes of it (SoftwareUpdate::fromBundle; archives are kept in
// root + "/cache/updates", not the user's cache).
//   "available"  the feed offers the next minor version, its archive signed
//                by the key
//   "current"    the feed offers only `version` itself
//   "tampered"   the next minor version, a byte of its archive flipped after
//                signing
// Nothing when the scene is unknown. The check has not run yet.
#pragma once

#include <memory>
#include <string>

#include "MarnowUI/sessions/AppUpdater.hpp"

namespace marnow::ui::test {

std::unique_ptr<AppUpdater> makeUpdateScene(const std::string& scene, const std::string& root,
                                            const std::string& version);

}  // namespace marnow::ui::test
