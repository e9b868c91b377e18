// Every launchd property list of the fixture collection (real files from
// public repositories; tests/fixtures/launchd-plists/SOURCES.md), in its
// XML form and, converted with plistutil, its binary form, against the
// importer's outcome: the kind and the foreign label and reason, the
// keep-native reason, or the import error.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/absorption/PlistImporter.hpp"
#include "core/plist/PropertyList.hpp"

namespace marnow {
namespace {

// MARNOW_SOURCE_DIR must be a macro for a string literal, because the compiler joins it to the
// path by putting the two literals side by side. The trailing slash lets readFixture append a bare
// name.
const std::string kFixtures = MARNOW_SOURCE_DIR "/tests/fixtures/launchd-plists/";

// Returns the whole file as a byte string. A file that cannot be opened is recorded as a failure
// with its name, but the function goes on and returns an empty string, so the caller's own checks
// then run on no data.
std::string readFixture(const std::string& name) {
    // Binary mode keeps every byte, which the binary lists need: text mode may translate line ends
    // on some platforms and so shift the data.
    std::ifstream in(kFixtures + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// "job", "keepNative", "foreign" or "error", and the label, reason or error.
std::pair<std::string, std::string> outcome(const std::string& data) {
    try {
        // The home directory is made up and every path counts as existing, so the outcome does not
        // depend on the machine that runs the test. There is no source path, no loaded label and
        // no given domain.
        const ImportResult result = PlistImporter::standard("/Users/o", [](const std::string&) {
                                        return true;
                                    }).importPlist(data, std::nullopt, {}, std::nullopt);
        // The accessors are tried in turn, and each gives a null pointer unless the result is of
        // its kind. What is neither a job nor keep-native is taken as foreign without a further
        // check, so a fourth kind would need its own branch before the last return.
        if (const ImportResult::Job* job = result.ifJob()) {
            return {"job", job->job.label};
        }
        if (const ImportResult::KeepNative* keep = result.ifKeepNative()) {
            return {"keepNative", keep->reason};
        }
        // Label and reason are joined with a colon, so one string in the table checks both.
        return {"foreign", result.ifForeign()->label + ": " + result.ifForeign()->reason};
    } catch (const PlistImportError& error) {
        // Only the name of the error is kept; its explanatory text is not compared here.
        return {"error", std::string(error.name())};
    }
}

struct Expected {
    const char* file;
    const char* kind;
    const char* detail;
};

// The label in detail comes from inside the list and need not match the file name: the file named
// com.openssh.ssh-add gives org.openssh.sshadd. Several unsupported keys appear in one reason in
// alphabetical order. A name with a slash lies in a subfolder and is tested in its XML form only.
const Expected kOutcomes[] = {
    {"NixOS__nix__org.nixos.nix-daemon.plist.in.plist", "foreign",
     "org.nixos.nix-daemon: no absolute program to run"},
    {"Schoonology__on-air__launchd.plist", "error", "missingLabel"},
    {"Tautulli__Tautulli__init.osx.plist", "foreign",
     "plexpy: script outside the owner's script roots: /Applications/PlexPy/PlexPy.py"},
    {"Tunnelblick__Tunnelblick__net.tunnelblick.tunnelblick.LaunchAtLogin.plist", "foreign",
     "net.tunnelblick.tunnelblick.LaunchAtLogin: vendor application"},
    {"Tunnelblick__Tunnelblick__net.tunnelblick.tunnelblick.tunnelblickd.plist", "foreign",
     "net.tunnelblick.tunnelblick.tunnelblickd: vendor application"},
    {"apple-oss-distributions__bootp__bootps.plist", "foreign",
     "com.apple.bootpd: program is not an owner interpreter or tessel binary: /usr/libexec/bootpd"},
    {"apple-oss-distributions__mDNSResponder__LaunchDaemonInfo.dnsextd.plist", "foreign",
     "com.apple.dnsextd: program is not an owner interpreter or tessel binary: /usr/sbin/dnsextd"},
    {"apple-oss-distributions__mDNSResponder__LaunchDaemonInfo.plist", "foreign",
     "com.apple.mDNSResponder: program is not an owner interpreter or tessel binary: "
     "/usr/sbin/mDNSResponder"},
    {"apple-oss-distributions__syslog__com.apple.newsyslog.plist", "foreign",
     "com.apple.newsyslog: program is not an owner interpreter or tessel binary: /usr/sbin/newsyslog"},
    {"apple-oss-distributions__syslog__com.apple.syslogd.plist", "foreign",
     "com.apple.syslogd: program is not an owner interpreter or tessel binary: /usr/sbin/syslogd"},
    {"apple-oss-distributions__system_cmds__com.apple.atrun.plist", "foreign",
     "com.apple.atrun: program is not an owner interpreter or tessel binary: /usr/libexec/atrun"},
    {"apple__cups__org.cups.cups-lpd.plist.in.plist", "foreign",
     "org.cups.cups-lpd: program is not an owner interpreter or tessel binary: "
     "/usr/libexec/cups/daemon/cups-lpd"},
    {"benpbolton__slack-autostatus__slack-autostatus.plist", "keepNative",
     "unsupported launchd key: KeepAlive.NetworkState"},
    {"erikw__restic-automatic-backup-scheduler__com.github.erikw.restic-backup.plist", "job",
     "com.github.erikw.restic-backup"},
    {"gkze__config__com.openssh.ssh-add.plist", "foreign",
     "org.openssh.sshadd: program is not an owner interpreter or tessel binary: /usr/bin/ssh-add"},
    {"google__santa__com.google.santad.plist", "foreign", "com.google.santad: vendor application"},
    {"google__santa__com.google.santagui.plist", "foreign", "com.google.santagui: vendor application"},
    {"jochenklar__restic-utils__de.jochenklar.restic.store.archive.plist", "foreign",
     "de.jochenklar.restic.store.archive: program is not an owner interpreter or tessel binary: "
     "/Users/jochen/.restic/launchd.sh"},
    {"kubernetes__website__limit.maxfiles.plist", "foreign", "limit.maxfiles: no absolute program to run"},
    {"log2timeline__plaso__launchd.minimal.plist", "foreign",
     "foo: program is not an owner interpreter or tessel binary: /usr/bin/true"},
    {"log2timeline__plaso__launchd.noprogram.plist", "foreign",
     "foo: program is not an owner interpreter or tessel binary: /usr/bin/true"},
    {"log2timeline__plaso__launchd.plist", "foreign", "com.foobar.test: no absolute program to run"},
    {"munki__munki__com.googlecode.munki.ManagedSoftwareCenter.plist", "foreign",
     "com.googlecode.munki.ManagedSoftwareCenter: program is not an owner interpreter or tessel binary: "
     "/usr/local/munki/libexec/launchapp"},
    {"munki__munki__com.googlecode.munki.MunkiStatus.plist", "foreign",
     "com.googlecode.munki.MunkiStatus: vendor application"},
    {"munki__munki__com.googlecode.munki.app_usage_monitor.plist", "foreign",
     "com.googlecode.munki.app_usage_monitor: program is not an owner interpreter or tessel binary: "
     "/usr/local/munki/libexec/app_usage_monitor"},
    {"munki__munki__com.googlecode.munki.authrestartd.plist", "foreign",
     "com.googlecode.munki.authrestartd: program is not an owner interpreter or tessel binary: "
     "/usr/local/munki/libexec/authrestartd"},
    {"munki__munki__com.googlecode.munki.managedsoftwareupdate-check.plist", "foreign",
     "com.googlecode.munki.managedsoftwareupdate-check: program is not an owner interpreter or tessel "
     "binary: /usr/local/munki/managedsoftwareupdate"},
    {"nix-community__home-manager__expected-agent.plist", "foreign",
     "org.nix-community.home.test-service: script outside the owner's script roots: /bin/wait4path "
     "/nix/store && exec /some/command --with-arguments foo"},
    {"pqrs-org__Karabiner-Elements__org.pqrs.karabiner.karabiner_console_user_server.plist", "foreign",
     "org.pqrs.karabiner.karabiner_console_user_server: program is not an owner interpreter or tessel "
     "binary: /Library/Application Support/org.pqrs/Karabiner-Elements/bin/karabiner_console_user_server"},
    {"prometheus__node_exporter__io.prometheus.node_exporter.plist", "keepNative",
     "unsupported launchd keys: GroupName, HardResourceLimits, SoftResourceLimits, UserName"},
    {"rahmal__dot_files__homebrew.mxcl.postgresql.plist", "foreign",
     "homebrew.mxcl.postgresql@14: program is not an owner interpreter or tessel binary: "
     "/opt/homebrew/opt/postgresql@14/bin/postgres"},
    {"rembo10__headphones__com.headphones.headphones.plist", "foreign",
     "com.headphones.headphones: script outside the owner's script roots: "
     "/Applications/Headphones/headphones.py"},
    {"scottylogan__launchagents__com.scottylogan.internal-keymap.plist", "foreign",
     "com.scottylogan.internal-keymap: program is not an owner interpreter or tessel binary: "
     "/usr/bin/hidutil"},
    {"scottylogan__launchagents__com.scottylogan.velocifire-keymap.plist", "foreign",
     "com.scottylogan.velocifire-keymap: program is not an owner interpreter or tessel binary: "
     "/usr/bin/hidutil"},
    {"tungd__dotfiles__com.github.yabai.plist", "foreign",
     "yabai: program is not an owner interpreter or tessel binary: /Users/tung/.local/bin/yabai"},
    {"unofficial-opensource-apple__OpenSSH__org.openbsd.ssh-agent.plist", "foreign",
     "org.openbsd.ssh-agent: program is not an owner interpreter or tessel binary: /usr/bin/ssh-agent"},
    {"unofficial-opensource-apple__apache__org.apache.httpd.plist", "foreign",
     "org.apache.httpd: program is not an owner interpreter or tessel binary: /usr/sbin/httpd"},
    {"unofficial-opensource-apple__ntp__org.ntp.ntpd.plist", "foreign",
     "org.ntp.ntpd: program is not an owner interpreter or tessel binary: /usr/libexec/ntpd-wrapper"},
    {"unofficial-opensource-apple__postfix__org.postfix.master.plist", "foreign",
     "org.postfix.master: no absolute program to run"},
    // The malformed files Python refuses too.
    {"malformed/basilfx__SubDaap__init.osx.plist", "error", "notAPropertyList"},
    // Python's plistlib refuses this file (its DOCTYPE system identifier is not
    // quoted); libplist, like Apple's own reader, skips the DOCTYPE and reads it.
    {"malformed/davehoch__LaunchAgents__com.hochhauser.dailyMaintenance.plist", "foreign",
     "com.dhochhauser.dailymaintenance: program is not an owner interpreter or tessel binary: "
     "/Users/dave/bin_home/dailyMaintenance"},
    {"malformed/kyrieak__Tables-and-Seats__homebrew.mxcl.postgresql.plist", "error", "notAPropertyList"},
    {"malformed/log2timeline__plaso__truncated.plist", "error", "notAPropertyList"},
};

// Runs each row through outcome, once for the XML file and, where there is one, once for the file
// of the same name under binary/, and expects the same pair from both. The checks do not stop the
// test, so one run lists all the files that differ.
TEST(PlistFixtures, EveryFileXMLAndBinary) {
    int binaries = 0;
    for (const Expected& expected : kOutcomes) {
        const std::pair<std::string, std::string> want{expected.kind, expected.detail};
        EXPECT_EQ(outcome(readFixture(expected.file)), want) << expected.file;
        const std::string name = expected.file;
        // The slash marks the rows under malformed/, which are tried in XML form only; their names
        // would otherwise lead to binary/malformed/.
        if (name.find('/') == std::string::npos) {
            EXPECT_EQ(outcome(readFixture("binary/" + name)), want) << "binary/" << name;
            ++binaries;
        }
    }
    // The table has 43 rows, four of them under malformed/, which leaves 39. The count catches a
    // row that drops out of the binary half, and it has to change along with the table.
    EXPECT_EQ(binaries, 39);
}

// Looks into the fields of results that the table above compares only by kind and text: the single
// job, and the two lists that stay native.
TEST(PlistFixtures, DetailsOfTheImportableOnes) {
    const std::string restic =
        readFixture("erikw__restic-automatic-backup-scheduler__com.github.erikw.restic-backup.plist");
    const ImportResult result = PlistImporter::standard("/Users/o", [](const std::string&) {
                                    return true;
                                }).importPlist(restic, std::nullopt, {}, std::nullopt);
    const ImportResult::Job* job = result.ifJob();
    ASSERT_NE(job, nullptr);
    // The size is checked fatally before the elements are read. The third argument, the command
    // text itself, is not compared.
    ASSERT_EQ(job->job.argv.size(), 3u);
    EXPECT_EQ(job->job.argv[0], "/bin/bash");
    EXPECT_EQ(job->job.argv[1], "-c");
    // With bash -c the program text is an argument, so the report marks an inline command and has
    // no script path.
    EXPECT_TRUE(job->report.inlineCommand);
    EXPECT_FALSE(job->report.scriptPath);
    ASSERT_EQ(job->job.triggers.calendar.size(), 1u);
    EXPECT_EQ(job->job.triggers.calendar[0].hour, 19);
    EXPECT_EQ(job->job.triggers.calendar[0].minute, 0);
    // The job runs on its calendar and also at start; the two triggers stand side by side.
    EXPECT_TRUE(job->job.triggers.atStart);
    EXPECT_EQ(job->job.env.values.size(), 3u);

    // The placeholder token of slack-autostatus goes to a Keychain reference.
    const std::string slack = readFixture("benpbolton__slack-autostatus__slack-autostatus.plist");
    const ImportResult kept = PlistImporter::standard("/Users/o", [](const std::string&) {
                                  return true;
                              }).importPlist(slack, std::nullopt, {}, std::nullopt);
    // Secrets are redacted even when the list stays native, so the report must be there for this
    // kind of result too.
    ASSERT_NE(kept.ifKeepNative(), nullptr);
    ASSERT_EQ(kept.report()->redactedSecrets.size(), 1u);
    EXPECT_EQ(kept.report()->redactedSecrets[0].key, "SLACK_PERSONAL_TOKEN");
    // The reason shows that the variable was caught by its name, not by the look of its value.
    EXPECT_EQ(kept.report()->redactedSecrets[0].reason, "secret-named variable");

    const ImportResult node =
        PlistImporter::standard("/Users/o", [](const std::string&) { return true; })
            .importPlist(readFixture("prometheus__node_exporter__io.prometheus.node_exporter.plist"),
                         std::nullopt, {}, std::nullopt);
    // The same four keys, in the same order, that the table expects joined into the reason text.
    EXPECT_EQ(node.report()->unsupportedKeys, (std::vector<std::string>{"GroupName", "HardResourceLimits",
                                                                        "SoftResourceLimits", "UserName"}));
}

// Reads the list with PropertyList directly, since the table has this file as foreign, and a
// foreign result is not a job whose calendar could be looked at.
TEST(PlistFixtures, LeadingZerosAreDecimal) {
    // <integer>03</integer> and <integer>00</integer>.
    const std::optional<PlistValue> plist =
        PropertyList::read(readFixture("jochenklar__restic-utils__de.jochenklar.restic.store.archive.plist"));
    // The read gives an empty optional on failure, so this has to hold before the value is used.
    ASSERT_TRUE(plist);
    const PlistValue* calendar = plist->find("StartCalendarInterval");
    ASSERT_NE(calendar, nullptr);
    // Zeros in front must neither be refused nor change the value: 03 reads as 3 and 00 as 0.
    EXPECT_EQ(*calendar->find("Hour")->ifInteger(), 3);
    EXPECT_EQ(*calendar->find("Minute")->ifInteger(), 0);
}

}  // namespace
}  // namespace marnow
