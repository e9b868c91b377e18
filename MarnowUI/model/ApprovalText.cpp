#include "MarnowUI/model/ApprovalText.hpp"

namespace marnow::ui {

std::string awaitingApprovalText(std::string_view label) {
    const std::string name(label);
    return name + ": saved; waiting for your approval (marnowctl approve " + name +
           "); the daemon keeps the approved version until then";
}

}  // namespace marnow::ui
