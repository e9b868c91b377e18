#include "tests/ui/support/QmlTextCheck.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>

#include "tests/support/TestSupport.hpp"

namespace marnow::ui::test {
namespace {

bool identifierStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_';
}
bool identifierPart(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// One pair of braces: an element ("Label {") or any other block.
struct Frame {
    std::string type;  // the element's last name; empty for other blocks
    int line = 0;
    // The element's own bindings: name → the text after the colon, to the
    // end of its line.
    std::map<std::string, std::string> bindings;
};

std::string trimmed(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])) != 0) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])) != 0) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

// The text of `expression` without its string literals' contents: each
// literal becomes "$" (a word no QML name is), so that what remains is the
// expression's structure.
std::string withoutLiterals(std::string_view expression) {
    std::string out;
    for (std::size_t i = 0; i < expression.size(); ++i) {
        const char c = expression[i];
        if (c == '"' || c == '\'' || c == '`') {
            ++i;
            while (i < expression.size() && expression[i] != c) {
                i += expression[i] == '\\' ? 2 : 1;
            }
            out += '$';
        } else {
            out += c;
        }
    }
    return out;
}

// The position of the first `wanted` outside parentheses, or npos.
std::size_t topLevel(std::string_view text, char wanted) {
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '(' || text[i] == '[') {
            ++depth;
        } else if (text[i] == ')' || text[i] == ']') {
            --depth;
        } else if (depth == 0 && text[i] == wanted) {
            return i;
        }
    }
    return std::string_view::npos;
}

// A fixed text, over an expression whose literals are "$": literals joined
// by "+" (in parentheses or not), or "condition ? fixed : fixed".
bool fixedText(std::string_view expression) {
    const std::string text = trimmed(expression);
    if (text.empty()) {
        return false;
    }
    if (const std::size_t question = topLevel(text, '?'); question != std::string::npos) {
        const std::string_view rest = std::string_view(text).substr(question + 1);
        const std::size_t colon = topLevel(rest, ':');
        return colon != std::string_view::npos && fixedText(rest.substr(0, colon)) &&
               fixedText(rest.substr(colon + 1));
    }
    bool literal = false;
    for (const char c : text) {
        if (c == '$') {
            literal = true;
        } else if (c != '+' && c != '(' && c != ')' && std::isspace(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    return literal;
}

bool isTextControl(const std::string& type) {
    static const char* const types[] = {
        "Button",       "ToolButton",    "RoundButton",    "DelayButton",   "TabButton",
        "CheckBox",     "Switch",        "RadioButton",    "MenuItem",      "MenuBarItem",
        "ItemDelegate", "CheckDelegate", "SwitchDelegate", "RadioDelegate",
    };
    return std::find(std::begin(types), std::end(types), type) != std::end(types);
}

class Scanner {
  public:
    Scanner(std::string_view file, std::string_view source) : file_(file), s_(source) {}

    std::vector<std::string> run() {
        const std::string fileName = std::filesystem::path(std::string(file_)).filename().string();
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == '\n') {
                ++line_;
                ++i_;
                statementStart_ = true;
            } else if (c == '/' && next() == '/') {
                while (i_ < s_.size() && s_[i_] != '\n') {
                    ++i_;
                }
            } else if (c == '/' && next() == '*') {
                i_ += 2;
                while (i_ < s_.size() && !(s_[i_] == '*' && next() == '/')) {
                    line_ += s_[i_] == '\n' ? 1 : 0;
                    ++i_;
                }
                i_ += 2;
            } else if (c == '"' || c == '\'' || c == '`') {
                skipString(c);
                statementStart_ = false;
            } else if (c == '{') {
                stack_.push_back(Frame{pendingType_, line_, {}});
                pendingType_.clear();
                ++i_;
                statementStart_ = true;
            } else if (c == '}') {
                if (!stack_.empty()) {
                    close(stack_.back(), fileName);
                    stack_.pop_back();
                }
                ++i_;
                statementStart_ = true;
            } else if (c == ';') {
                ++i_;
                statementStart_ = true;
            } else if (identifierStart(c)) {
                word();
            } else {
                if (std::isspace(static_cast<unsigned char>(c)) == 0) {
                    statementStart_ = false;
                    pendingType_.clear();
                }
                ++i_;
            }
        }
        return std::move(findings_);
    }

  private:
    char next() const { return i_ + 1 < s_.size() ? s_[i_ + 1] : '\0'; }

    void skipString(char quote) {
        ++i_;
        while (i_ < s_.size() && s_[i_] != quote) {
            if (s_[i_] == '\\') {
                ++i_;
            }
            line_ += i_ < s_.size() && s_[i_] == '\n' ? 1 : 0;
            ++i_;
        }
        ++i_;
    }

    std::size_t skipBlanks(std::size_t at) const {
        while (at < s_.size() && (s_[at] == ' ' || s_[at] == '\t')) {
            ++at;
        }
        return at;
    }

    // A dotted name: a binding at a statement's start, an element's type
    // before "{", or an attached ToolTip anywhere.
    void word() {
        const bool atStart = statementStart_;
        statementStart_ = false;
        const std::size_t begin = i_;
        std::vector<std::string> parts;
        while (i_ < s_.size() && identifierStart(s_[i_])) {
            const std::size_t partBegin = i_;
            while (i_ < s_.size() && identifierPart(s_[i_])) {
                ++i_;
            }
            parts.emplace_back(s_.substr(partBegin, i_ - partBegin));
            if (i_ + 1 < s_.size() && s_[i_] == '.' && identifierStart(s_[i_ + 1])) {
                ++i_;
            } else {
                break;
            }
        }
        const std::string name(s_.substr(begin, i_ - begin));
        for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
            if (parts[k] == "ToolTip") {
                finding(line_,
                        "attached " + name + " (the shared tool tip formats its text): use PlainToolTip");
                break;
            }
        }
        const std::size_t after = skipBlanks(i_);
        if (after < s_.size() && s_[after] == '{' &&
            std::isupper(static_cast<unsigned char>(parts.back()[0]))) {
            pendingType_ = parts.back();
            return;
        }
        pendingType_.clear();
        if (atStart && after < s_.size() && s_[after] == ':' && !stack_.empty()) {
            const std::size_t end = s_.find('\n', after);
            std::string_view value =
                s_.substr(after + 1, (end == std::string_view::npos ? s_.size() : end) - after - 1);
            // To a comment, or the end of a binding on an element's one line.
            value = value.substr(0, std::min({value.find("//"), value.find(';'), value.find('}')}));
            stack_.back().bindings[name] = trimmed(value);
        }
    }

    void close(const Frame& frame, const std::string& fileName) {
        const std::string& type = frame.type;
        if (type == "Text" || type == "Label" || type == "TextEdit" || type == "TextArea") {
            const auto format = frame.bindings.find("textFormat");
            if (format == frame.bindings.end()) {
                finding(frame.line, type + " without textFormat: Text.PlainText");
            } else if (format->second != "Text.PlainText" && format->second != "TextEdit.PlainText") {
                finding(frame.line, type + " with textFormat: " + format->second);
            }
        } else if (type == "ToolTip" && fileName != "PlainToolTip.qml") {
            finding(frame.line, "ToolTip element (formats its text): use PlainToolTip");
        } else if (type == "Dialog" && fileName != "PlainDialog.qml") {
            finding(frame.line, "Dialog element (formats its title): use PlainDialog");
        } else if (type == "GroupBox" && frame.bindings.count("label") == 0) {
            finding(frame.line, "GroupBox without a label of its own (the style's formats its title)");
        } else if (isTextControl(type)) {
            const auto text = frame.bindings.find("text");
            const auto display = frame.bindings.find("display");
            const bool iconOnly = display != frame.bindings.end() && display->second.ends_with(".IconOnly");
            if (text != frame.bindings.end() && !fixedText(withoutLiterals(text->second)) &&
                frame.bindings.count("contentItem") == 0 && !iconOnly) {
                finding(frame.line, type +
                                        " with text from an expression (its label formats it): give it a "
                                        "contentItem of plain text");
            }
        } else if (type == "Action" || type == "Menu") {
            const char* key = type == "Menu" ? "title" : "text";
            const auto text = frame.bindings.find(key);
            if (text != frame.bindings.end() && !fixedText(withoutLiterals(text->second))) {
                finding(frame.line, type + " with a " + key + " from an expression (the menu formats it)");
            }
        } else if (type == "ComboBox" && frame.bindings.count("delegate") == 0) {
            finding(frame.line, "ComboBox without a delegate of its own (the style's formats its items)");
        }
    }

    void finding(int line, const std::string& what) {
        findings_.push_back(std::string(file_) + ":" + std::to_string(line) + ": " + what);
    }

    std::string_view file_;
    std::string_view s_;
    std::size_t i_ = 0;
    int line_ = 1;
    bool statementStart_ = true;
    std::string pendingType_;
    std::vector<Frame> stack_;
    std::vector<std::string> findings_;
};

}  // namespace

std::vector<std::string> qmlTextFindings(std::string_view fileName, std::string_view source) {
    return Scanner(fileName, source).run();
}

std::vector<std::string> qmlTextFindingsIn(const std::vector<std::string>& folders) {
    std::vector<std::string> findings;
    for (const std::string& folder : folders) {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.is_regular_file() && entry.path().extension() == ".qml") {
                files.push_back(entry.path());
            }
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            const std::vector<std::string> found =
                qmlTextFindings(file.string(), marnow::test::readFile(file.string()));
            findings.insert(findings.end(), found.begin(), found.end());
        }
    }
    return findings;
}

}  // namespace marnow::ui::test
