// ShimOptions: the command line of the exec shim marnow-exec, and its parser.
//
//   marnow-exec --label L [--sidecar /abs] [--cwd /abs] [--nice N]
//               [--iopol 0|3] [--qos 9|17|21|25] -- /abs/program [args...]
//
// Options may come in any order and a later one replaces an earlier one;
// "--" ends them, and everything after it (further "--" included) is the
// program's argument vector. The launcher writes the options in the order
// above and runs this same parser on the list it built, so a request the
// shim would refuse is refused before anything is spawned.
//
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace marnow {

// A refused shim command line. message() is the bare reason ("--label is
// required"); what() is its display text, "usage: " followed by it.
class ShimError : public std::exception {
  public:
    explicit ShimError(std::string message)
        : message_(std::move(message)), description_("usage: " + message_) {}
    const std::string& message() const noexcept { return message_; }
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }
    bool operator==(const ShimError& other) const noexcept { return message_ == other.message_; }

  private:
    std::string message_;
    std::string description_;
};

struct ShimOptions {
    std::string label;
    // Where the spawn record goes; absolute.
    std::optional<std::string> sidecarPath;
    // The folder to change into before the exec; absolute.
    std::optional<std::string> workingDirectory;
    // Requested nice value, -20...20.
    std::int64_t nice = 0;
    // Disk I/O policy: 0 leaves it as it is, 3 throttles.
    std::int32_t ioPolicy = 0;
    // QoS class value for the process (see knownQoSClasses).
    std::optional<std::uint32_t> qos;
    // The program's absolute path followed by its arguments; never empty.
    std::vector<std::string> program;

    // The QoS class values the shim accepts: 9 (background), 17 (utility),
    // 21 (default), 25 (user-initiated).
    static const std::set<std::uint32_t>& knownQoSClasses();

    // Parses the arguments after the program name. Throws ShimError; the
    // first problem found ends parsing.
    static ShimOptions parse(const std::vector<std::string>& arguments);

    friend bool operator==(const ShimOptions&, const ShimOptions&) = default;
};

}  // namespace marnow
