// The files behind the service-management layers: the launchd property
// lists an app bundle carries for its services, and the unit and registry
// files written for them.
//
// readServicePlist(path) reads a property list of at most 1 MiB (XML or
// binary, through PropertyList::read) whose top level is a dictionary: its Label and
// BundleProgram when they are texts, and whether it asks to be kept alive
// (KeepAlive true, or a dictionary of conditions). Nothing when the file
// cannot be read, is empty, is not a property list or holds no dictionary
// at its top.
//
// quotedExecutable(path) is the executable as one word of a unit's
// ExecStart: in double quotes, with "%" doubled (systemd resolves
// specifiers there). Nothing for a path systemd cannot take: not absolute,
// or holding a quote, a backslash or a control character.
//
// writeFileAtomically writes through a temporary file beside the target
// (created exclusively, written, chmod'ed, fsync'ed, renamed into place) and
// removes it on failure; makeFolders creates a folder and its missing
// parents. Both throw HelperRegistrarError::posix with the errno of the step
// that failed.
//
// readRegistryStatus(path) reads a registry file ({"status":N}, of which
// little more than 64 KiB is read, the path's last component not followed):
// missing when the file does not exist; status empty when it cannot be
// opened otherwise or holds no integer "status".
//
// Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace marnow {

struct ServicePlist {
    std::optional<std::string> label;
    std::optional<std::string> bundleProgram;
    bool keepAlive = false;
};

std::optional<ServicePlist> readServicePlist(const std::string& path);

std::optional<std::string> quotedExecutable(const std::string& executable);

struct RegistryStatus {
    bool missing = false;
    std::optional<std::int64_t> status;
};

RegistryStatus readRegistryStatus(const std::string& path);

void writeFileAtomically(const std::string& path, const std::string& bytes, mode_t mode);

void makeFolders(const std::string& folder, mode_t mode);

}  // namespace marnow
