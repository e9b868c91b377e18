// RootOwnedPath: whether a file can be trusted as written by one account
// alone (root, in production). The file and every folder from a stop folder
// down to it must belong to that account, must not be writable by group or
// other, and must be reached without following a symbolic link.
//
// judge() walks the elements from the stop folder down, opening each by its
// full path without following a link in its last component (folders also
// with O_DIRECTORY) and inspecting the open descriptor:
//   missing(element)  the first element that does not exist (ENOENT);
//   violation(text)   the path is not under the stop folder or not
//                     canonical, an element cannot be opened without
//                     following a link (or for another reason), or an element
//                     fails inspectOpened();
//   ok                every element passed.
// Elements are opened with O_PATH: a FIFO or a device in the path is looked
// at, never opened for reading (no blocking, no side effects). Each
// descriptor is closed before the next element is opened; nothing is held
// after a call.
//
// inspectOpened() checks one open element, in this order, the first failure
// winning: fstat fails ("cannot inspect E"); another owner ("E is owned by
// uid N, not U"); group- or other-write bit ("E is writable by group or
// other", no exemption for the sticky bit, ACLs not looked at); and, for the
// last element only, a type other than regular file or folder ("E is not a
// regular file or directory"). It neither opens nor closes the descriptor.
//
// Stateless: any thread may call either function. The verdict describes what
// the walk saw; nothing guards against a concurrent change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marnow {

struct RootOwnedPath {
    class Verdict {
      public:
        enum class Kind { missing, violation, ok };

        static Verdict missing(std::string element) { return Verdict(Kind::missing, std::move(element)); }
        static Verdict violation(std::string message) { return Verdict(Kind::violation, std::move(message)); }
        static Verdict ok() { return Verdict(Kind::ok, {}); }

        Kind kind() const noexcept { return kind_; }
        bool isOk() const noexcept { return kind_ == Kind::ok; }
        bool isMissing() const noexcept { return kind_ == Kind::missing; }
        bool isViolation() const noexcept { return kind_ == Kind::violation; }
        // The missing element or the violation's message; empty for ok.
        const std::string& text() const noexcept { return text_; }

        friend bool operator==(const Verdict&, const Verdict&) = default;

      private:
        Verdict(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
        Kind kind_;
        std::string text_;
    };

    static Verdict judge(std::string_view path, std::uint32_t ownerUid, std::string_view stopAt);

    static std::optional<std::string> inspectOpened(int fd, std::string_view path, std::uint32_t expectedUid,
                                                    bool isLast);
};

// "missing(<text>)", "violation(<text>)" or "ok", for test output and logs.
std::string describe(const RootOwnedPath::Verdict& verdict);

}  // namespace marnow
