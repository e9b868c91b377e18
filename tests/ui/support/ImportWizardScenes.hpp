// Import wizard sessions for the view tests and the screenshot tool, over a
// support folder of their own (root + "/support"):
//   "checklist"  five lists: two with one label (both loaded in launchd and
//                ticked), one with secrets (a risk) and a note, one that
//                stays native (sockets), one already imported
//   "empty"      the same lists with nothing ticked
// Nothing when the scene is unknown.
#pragma once

#include <memory>
#include <string>

#include "MarnowUI/sessions/ImportWizardSession.hpp"

namespace marnow::ui::test {

std::unique_ptr<ImportWizardSession> makeImportWizardScene(const std::string& scene, const std::string& root);

}  // namespace marnow::ui::test
