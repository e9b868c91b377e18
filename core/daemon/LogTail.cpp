#include "core/daemon/LogTail.hpp"

#include <unicode/unistr.h>

namespace marnow {
namespace {

std::string decodeReplacing(std::string_view bytes) {
    const auto text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())));
    std::string out;
    text.toUTF8String(out);
    return out;
}

// A line feed that is the second half of a CR LF pair is no split point.
bool isSplitPoint(const std::string& text, std::size_t i) {
    return text[i] == '\n' && !(i > 0 && text[i - 1] == '\r');
}

}  // namespace

LogTail LogTail::lastLines(std::string_view bytes, bool startedMidFile, std::size_t n) {
    std::string text = decodeReplacing(bytes);
    if (startedMidFile) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (isSplitPoint(text, i)) {
                text.erase(0, i + 1);
                break;
            }
        }
    }
    std::vector<std::string> pieces;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isSplitPoint(text, i)) {
            pieces.emplace_back(text.substr(begin, i - begin));
            begin = i + 1;
        }
    }
    pieces.emplace_back(text.substr(begin));
    if (pieces.back().empty()) {
        pieces.pop_back();
    }
    LogTail tail;
    tail.truncated = pieces.size() > n || startedMidFile;
    const std::size_t first = pieces.size() > n ? pieces.size() - n : 0;
    tail.lines.assign(std::make_move_iterator(pieces.begin() + static_cast<std::ptrdiff_t>(first)),
                      std::make_move_iterator(pieces.end()));
    return tail;
}

}  // namespace marnow
