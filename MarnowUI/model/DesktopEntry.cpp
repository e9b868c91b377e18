#include "MarnowUI/model/DesktopEntry.hpp"

namespace marnow::ui {
namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

struct Word {
    std::string text;
    // Some of it stood between double quotes.
    bool quoted = false;
};

// Splits at unquoted spaces; nothing for an unterminated quote.
std::optional<std::vector<Word>> splitWords(std::string_view exec) {
    std::vector<Word> words;
    std::string current;
    bool inWord = false;
    bool quoted = false;
    bool wordQuoted = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted) {
            if (c == '\\' && i + 1 < exec.size()) {
                current += exec[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                current += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord) {
                words.push_back(Word{std::move(current), wordQuoted});
                current.clear();
                inWord = false;
                wordQuoted = false;
            }
            continue;
        }
        inWord = true;
        if (c == '"') {
            quoted = true;
            wordQuoted = true;
        } else {
            current += c;
        }
    }
    if (quoted) {
        return std::nullopt;
    }
    if (inWord) {
        words.push_back(Word{std::move(current), wordQuoted});
    }
    return words;
}

}  // namespace

DesktopEntry DesktopEntry::parse(std::string_view text) {
    DesktopEntry entry;
    bool inGroup = false;
    bool seenGroup = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            const bool desktopEntry = line == "[Desktop Entry]";
            if (inGroup || (desktopEntry && seenGroup)) {
                break;
            }
            inGroup = desktopEntry;
            seenGroup = seenGroup || desktopEntry;
            continue;
        }
        if (!inGroup) {
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = trimmed(line.substr(0, equals));
        if (key.empty() || key.find('[') != std::string_view::npos) {
            continue;
        }
        // The first occurrence of a key counts.
        entry.keys_.emplace(std::string(key), std::string(trimmed(line.substr(equals + 1))));
    }
    return entry;
}

std::optional<std::string> DesktopEntry::value(const std::string& key) const {
    const auto found = keys_.find(key);
    if (found == keys_.end()) {
        return std::nullopt;
    }
    return unescape(found->second);
}

bool DesktopEntry::hidden() const {
    return value("Hidden") == "true";
}

std::string DesktopEntry::unescape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[i + 1]) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                out += '\\';
                continue;
        }
        ++i;
    }
    return out;
}

std::variant<std::vector<std::string>, DesktopEntry::Invalid> DesktopEntry::command(std::string_view exec,
                                                                                    const std::string& path,
                                                                                    const std::string& url) {
    const std::optional<std::vector<Word>> words = splitWords(exec);
    if (!words) {
        return Invalid{"an unterminated quote"};
    }
    // The program is the first word as written: a field code there would
    // make the file (or nothing) the program.
    if (words->empty() || words->front().text.empty() || words->front().text.find('%') != std::string::npos) {
        return Invalid{"no program"};
    }
    std::vector<std::string> arguments;
    bool fileCode = false;
    for (const Word& word : *words) {
        std::string expanded;
        bool dropped = false;
        for (std::size_t i = 0; i < word.text.size(); ++i) {
            if (word.text[i] != '%' || i + 1 == word.text.size()) {
                expanded += word.text[i];
                continue;
            }
            const char code = word.text[++i];
            const bool fileCodeHere = code == 'f' || code == 'F' || code == 'u' || code == 'U';
            if (fileCodeHere && word.quoted) {
                // The format does not allow field codes in a quoted
                // argument: such an argument is most often a command for a
                // shell (sh -c "vim %f"), where the file's name would be
                // read as shell code.
                return Invalid{std::string("the file field code %") + code +
                               " stands inside a quoted argument, where the file's name could be run as a "
                               "command"};
            }
            switch (code) {
                case '%':
                    expanded += '%';
                    break;
                case 'f':
                case 'F':
                    expanded += path;
                    fileCode = true;
                    break;
                case 'u':
                case 'U':
                    expanded += url;
                    fileCode = true;
                    break;
                default:
                    dropped = true;
                    break;
            }
        }
        if (expanded.empty() && dropped) {
            continue;
        }
        arguments.push_back(std::move(expanded));
    }
    if (!fileCode) {
        arguments.push_back(path);
    }
    return arguments;
}

}  // namespace marnow::ui
