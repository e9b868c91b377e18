// Whether the programs the privileged helper starts as root can be trusted,
// and the helper's own root-owned copy of the exec shim.
//
// RootHelperBundle judges the helper's executable inside the app bundle
// (and, at the helper's start, the shim source beside it). executableProblem
// checks, the first failure winning: an absolute and canonical path; a real
// executable regular file (a symlink is refused); launch safety's strict root
// check (the file exists, no sticky folder above it); no symbolic link between
// the applications folder and the file; launch safety's permission rules for
// a program run as `jobUid`, on the path and its resolved form, with one
// exemption: the applications folder itself may be writable by the
// administrators' group when it is a plain folder owned by root or the job
// user, without other-write, sticky bit or foreign ACL entry; and last the
// signature function. The texts name the file by a subject ("the helper's
// bundle executable", "the exec shim").
//
// RootHelperShim copies the exec shim into the helper's bin folder
// (install: the folder is created 0755 where missing and must be the
// helper's own and not group- or other-writable; the copy is written to a
// fresh temporary file, made 0755, flushed and renamed over the target, so
// the target is never half-written), and judges a shim file before each root
// run (problem, systemCheck): a regular executable file whose path passes
// the plain launch-permission rules, then its signature.
//
// Signatures: there are none on this system. signatureProblem() checks code
// identity by installation instead (MarnowPlatform/linux/InstalledCode.hpp):
// the file's name must be a program of the requirement's identifier and no
// one but root and this process's account may be able to change it. The
// requirement text must be the peer policy's exact form, else "the shim
// requirement is malformed".
//
// The administrators' group is the first of sudo, wheel and admin that
// exists (MarnowPlatform/linux/AdminGroup.hpp); without one there is no
// exemption.
//
// The checks return a problem text or nothing and never throw; install
// throws only RootHelperShim::InstallError. Stateless; any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace marnow {

struct AdminParentDirectory {
    // The folder whose group may write it, without a trailing slash.
    std::string path;
    // The group allowed to write it.
    std::uint32_t gid = 0;

    // Stores `pathIn` with one trailing slash removed, unless it is "/".
    AdminParentDirectory(std::string pathIn, std::uint32_t gidIn);

    // "/Applications" with the administrators' group; nothing when the
    // machine has no such group. Looked up once, on first use.
    static const std::optional<AdminParentDirectory>& macOSApplications();

    friend bool operator==(const AdminParentDirectory&, const AdminParentDirectory&) = default;
};

// Judges the signature of a path; a problem text or nothing.
using SignatureCheck = std::function<std::optional<std::string>(const std::string& path)>;

struct RootHelperBundle {
    RootHelperBundle() = delete;

    // The helper's program in a bundle: its Contents/MacOS/marnow-helper.
    static std::string helperExecutable(const std::string& bundle);

    // The trust check of an app bundle before the helper is registered: its
    // helperExecutable judged for root with the helper's own requirement.
    static std::optional<std::string> registrationProblem(
        const std::optional<std::string>& bundle, const std::optional<AdminParentDirectory>& adminParent);

    static std::optional<std::string> problem(const std::string& executable, std::uint32_t jobUid,
                                              const std::optional<AdminParentDirectory>& adminParent,
                                              const SignatureCheck& signature);

    // The helper's executable, then (only when it passed) the shim source.
    static std::optional<std::string> startupProblem(const std::string& executable,
                                                     const std::string& shimSource, std::uint32_t jobUid,
                                                     const std::optional<AdminParentDirectory>& adminParent,
                                                     const SignatureCheck& signature);

    static std::optional<std::string> executableProblem(
        const std::string& path, std::string_view subject, std::uint32_t jobUid,
        const std::optional<AdminParentDirectory>& adminParent, const SignatureCheck& signature);
};

struct RootHelperShim {
    RootHelperShim() = delete;

    static constexpr std::string_view installedName = "marnow-exec";

    class InstallError : public std::exception {
      public:
        static InstallError refused(std::string text) { return InstallError(std::move(text)); }
        const std::string& description() const noexcept { return text_; }
        const char* what() const noexcept override { return text_.c_str(); }

      private:
        explicit InstallError(std::string text) : text_(std::move(text)) {}
        std::string text_;
    };

    // Copies `source` to binDirectory/marnow-exec; the copy's path.
    static std::string install(const std::string& source, const std::string& binDirectory);

    // Creates the missing folders of `directory` (0755) and checks the
    // folder; the folder checked (resolved when it was created here).
    static std::string prepareBinDirectory(const std::string& directory);

    static std::optional<std::string> problem(const std::string& path, std::uint32_t jobUid,
                                              std::string_view subject, const SignatureCheck& signature);

    static std::optional<std::string> signatureProblem(const std::string& path,
                                                       const std::string& requirement);

    // problem() for any path with the subject "the exec shim", `jobUid` and
    // signatureProblem with `requirement`. Safe to share between threads.
    static SignatureCheck systemCheck(std::string requirement, std::uint32_t jobUid);
};

}  // namespace marnow
