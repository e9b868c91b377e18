#include "MarnowUI/model/DisplayText.hpp"

#include "cli/CtlText.hpp"
#include "core/text/SafeText.hpp"

namespace marnow::ui {

std::string DisplayText::plain(std::string_view text, std::size_t maxLength) {
    const std::size_t limit = maxLength == 0 ? 1 : maxLength;
    std::string escaped = SafeText::escape(text, false);
    // A grapheme holds at least one byte: a text of at most `limit` bytes fits.
    if (escaped.size() <= limit || ctltext::graphemeCount(escaped) <= limit) {
        return escaped;
    }
    std::string cut = ctltext::leadingGraphemes(escaped, limit - 1);
    cut += ellipsis;
    return cut;
}

std::string DisplayText::full(std::string_view text) {
    return SafeText::escape(text, false);
}

}  // namespace marnow::ui
