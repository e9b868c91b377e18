#include "tests/ui/support/ImportWizardScenes.hpp"

#include <sys/stat.h>

namespace marnow::ui::test {

namespace {

std::string plist(const std::string& label, const std::string& more = "") {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key><string>" + label +
           "</string><key>ProgramArguments</key><array><string>/Users/o/bin/tool</string></array>"
           "<key>StartInterval</key><integer>3600</integer>" +
           more + "</dict></plist>";
}

}  // namespace

std::unique_ptr<ImportWizardSession> makeImportWizardScene(const std::string& scene,
                                                           const std::string& root) {
    if (scene != "checklist" && scene != "empty") {
        return nullptr;
    }
    const std::string supportDir = root + "/support";
    ::mkdir(supportDir.c_str(), 0700);
    const std::vector<ImportCandidate> candidates{
        {"/Users/o/Library/LaunchAgents/com.owner.backup.plist", plist("com.owner.backup"),
         PlistDomain::userAgent},
        {"/Users/o/Downloads/com.owner.backup.plist", plist("com.owner.backup"), PlistDomain::userAgent},
        {"/Users/o/Library/LaunchAgents/com.owner.sync.plist",
         plist("com.owner.sync",
               "<key>EnvironmentVariables</key><dict><key>API_TOKEN</key><string>x</string></dict>"),
         PlistDomain::userAgent},
        {"/Users/o/Library/LaunchAgents/com.owner.socket.plist",
         plist("com.owner.socket", "<key>Sockets</key><dict/>"), PlistDomain::userAgent},
        {"/Users/o/Library/LaunchAgents/com.owner.done.plist", plist("com.owner.done"),
         PlistDomain::userAgent},
    };
    JobNotes notes;
    notes.entries["com.owner.sync"] = JobNote{};
    notes.entries["com.owner.sync"].summary = "Pushes the notes folder to the server";
    ImportWizardModel model(candidates, {"com.owner.backup"}, {"com.owner.done"}, notes, "/Users/o",
                            [](const std::string&) { return true; });
    if (scene == "empty") {
        for (const ImportChecklistRow& row : model.rows()) {
            (void)model.setSelected(row.id(), false);
        }
    } else {
        (void)model.setSelected("/Users/o/Library/LaunchAgents/com.owner.sync.plist", true);
    }
    return std::make_unique<ImportWizardSession>(std::move(model), supportDir, ImportWizardSettings{});
}

}  // namespace marnow::ui::test
