#include "programs/marnow-helper/HelperOptions.hpp"

namespace marnow {

std::optional<HelperOptions> HelperOptions::parse(const std::vector<std::string>& arguments) {
    if (arguments.size() % 2 != 0) {
        return std::nullopt;
    }
    HelperOptions options;
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        if (arguments[i] == "--data-dir") {
            options.dataDir = arguments[i + 1];
        } else if (arguments[i] == "--socket") {
            options.socket = arguments[i + 1];
        } else {
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace marnow
