#include "core/plist/PropertyList.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <unordered_map>

#include "core/text/UTF8.hpp"

namespace marnow {

const PlistValue* PlistValue::find(std::string_view key) const noexcept {
    const Dictionary* dictionary = ifDictionary();
    if (dictionary == nullptr) {
        return nullptr;
    }
    const auto it = dictionary->find(key);
    return it == dictionary->end() ? nullptr : &it->second;
}

namespace {

constexpr std::string_view kBinaryMagic = "bplist00";

struct PlistFree {
    void operator()(plist_t node) const noexcept { plist_free(node); }
};
using PlistHandle = std::unique_ptr<void, PlistFree>;

// What a tree may still take, in bytes of memory (PropertyList::decodedBudget
// of the list's size), and the refusal once it is spent.
class Budget {
  public:
    explicit Budget(std::size_t listBytes) noexcept
        : listBytes_(listBytes), limit_(PropertyList::decodedBudget(listBytes)), left_(limit_) {}

    // Takes `bytes`; false (and spent for good) when less is left.
    bool spend(std::uint64_t bytes) noexcept {
        if (bytes > left_) {
            left_ = 0;
            spent_ = true;
            return false;
        }
        left_ -= bytes;
        return true;
    }
    bool spent() const noexcept { return spent_; }
    std::uint64_t used() const noexcept { return limit_ - left_; }
    std::string refusal() const {
        return "decoded, it would take more than " + std::to_string(limit_) +
               " bytes of memory, the most a list of " + std::to_string(listBytes_) + " bytes may take";
    }

  private:
    std::size_t listBytes_;
    std::uint64_t limit_;
    std::uint64_t left_;
    bool spent_ = false;
};

std::string tooDeep() {
    return "it nests deeper than " + std::to_string(PropertyList::maxDepth) + " levels";
}

// ---- XML: integers are read here ----

bool isXMLSpace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The decimal integer of an <integer> element's text, or nothing.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
    while (!text.empty() && isXMLSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isXMLSpace(text.back())) {
        text.remove_suffix(1);
    }
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // Accumulate the magnitude; the negative range is one larger.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t magnitude = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (limit - digit) / 10) {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) {
        return static_cast<std::int64_t>(magnitude);
    }
    return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(magnitude);
}

// Where markup ends, found as libplist finds it: double-quoted text is
// skipped (single quotes are not special to libplist), and an unclosed quote
// ends nothing. The preparation below must see every element libplist sees,
// or its depth limit would not hold.

// The index of the first position at or after `from`, outside double quotes,
// where `matches(j)` holds; npos when there is none.
template <typename Matches>
std::size_t findOutsideQuotesWhere(std::string_view in, std::size_t from, Matches matches) {
    for (std::size_t j = from; j < in.size(); ++j) {
        if (matches(j)) {
            return j;
        }
        if (in[j] == '"') {
            j = in.find('"', j + 1);
            if (j == std::string_view::npos) {
                return j;
            }
        }
    }
    return std::string_view::npos;
}

// The first of `stops` outside double quotes.
std::size_t findOutsideQuotes(std::string_view in, std::size_t from, std::string_view stops) {
    return findOutsideQuotesWhere(in, from,
                                  [&](std::size_t j) { return stops.find(in[j]) != std::string_view::npos; });
}

// The first `terminator` outside double quotes.
std::size_t findTextOutsideQuotes(std::string_view in, std::size_t from, std::string_view terminator) {
    return findOutsideQuotesWhere(in, from,
                                  [&](std::size_t j) { return in.substr(j).starts_with(terminator); });
}

// The index of the '>' that closes the tag whose '<' is at `open`; npos when
// libplist finds none. Its name runs to a blank, '<' or '>'; after a blank,
// the tag ends at the first '>' outside double quotes, and a '<' before it
// is an error.
std::size_t tagEnd(std::string_view in, std::size_t open) {
    std::size_t j = open + 1;
    while (j < in.size() && !isXMLSpace(in[j]) && in[j] != '<' && in[j] != '>') {
        ++j;
    }
    if (j < in.size() && in[j] != '>') {
        j = findOutsideQuotes(in, j, "<>");
    }
    return j < in.size() && in[j] == '>' ? j : std::string_view::npos;
}

// libplist replaces the references of a string or key element's text in
// place, moving the rest of the text along for each one: time in the square
// of the text's length (seconds for 1 MB of "&lt;"). An empty comment after
// every few references cuts the text into parts that libplist replaces one at
// a time and joins again, so the value is the same. Like libplist, a
// reference runs from '&' to the next ';' of its part, and a '&' that ends a
// part is not one.
constexpr int kReferencesPerPart = 16;

void appendText(std::string& out, std::string_view text) {
    std::size_t from = 0;
    int references = 0;
    for (std::size_t k = 0; k + 1 < text.size(); ++k) {
        if (text[k] != '&') {
            continue;
        }
        const std::size_t semicolon = text.find(';', k + 1);
        if (semicolon == std::string_view::npos) {
            break;
        }
        k = semicolon;
        if (++references % kReferencesPerPart == 0) {
            out.append(text.substr(from, semicolon + 1 - from));
            out.append("<!---->");
            from = semicolon + 1;
        }
    }
    out.append(text.substr(from));
}

// The XML text prepared for libplist, or nothing when it is not a property
// list this reader accepts:
//   - every <integer> element's text is replaced by its plain decimal form,
//     which libplist reads exactly; an integer this reader does not accept
//     refuses the text;
//   - the text of string and key elements is cut into parts (appendText);
//   - a NUL byte, markup cut short, elements nested deeper than the limit,
//     and a "<!" that is not a comment, a CDATA section or the document type
//     refuse the text.
// Comments, CDATA sections, processing instructions and the document type
// are copied as they are, so an <integer> inside them is left alone.
// Every element that makes a value, every key and every byte of text of a
// string, key or data element (CDATA sections included) is charged to the
// budget as it is met. `why` says what refused the text.
std::optional<std::string> preparedXML(std::string_view in, Budget& budget, std::string& why) {
    if (in.find('\0') != std::string_view::npos) {
        why = "it holds a NUL byte";
        return std::nullopt;
    }
    const auto cutShort = [&why]() -> std::optional<std::string> {
        why = "its XML markup is cut short";
        return std::nullopt;
    };
    const auto overBudget = [&]() -> std::optional<std::string> {
        why = budget.refusal();
        return std::nullopt;
    };
    std::string out;
    out.reserve(in.size());
    int depth = 0;
    // Inside a string or key element (comments and CDATA sections included).
    bool inText = false;
    // Inside a string, key or data element: its text is held once decoded.
    bool charged = false;
    std::size_t i = 0;
    // Copies through the end of `terminator` found at or after `from`.
    const auto copyThrough = [&](std::size_t found, std::string_view terminator) -> bool {
        if (found == std::string_view::npos) {
            return false;
        }
        out.append(in.substr(i, found + terminator.size() - i));
        i = found + terminator.size();
        return true;
    };
    while (i < in.size()) {
        const std::size_t open = in.find('<', i);
        const std::string_view text = in.substr(i, open == std::string_view::npos ? open : open - i);
        if (charged && !budget.spend(2 * std::uint64_t{text.size()})) {
            return overBudget();
        }
        if (inText) {
            appendText(out, text);
        } else {
            out.append(text);
        }
        if (open == std::string_view::npos) {
            break;
        }
        i = open;
        const std::string_view rest = in.substr(i);
        if (rest.starts_with("<!--")) {
            if (!copyThrough(in.find("-->", i + 4), "-->")) {
                return cutShort();
            }
        } else if (rest.starts_with("<![CDATA[")) {
            const std::size_t close = in.find("]]>", i + 9);
            if (charged && close != std::string_view::npos &&
                !budget.spend(2 * std::uint64_t{close - i - 9})) {
                return overBudget();
            }
            if (!copyThrough(close, "]]>")) {
                return cutShort();
            }
        } else if (rest.starts_with("<?")) {
            if (!copyThrough(findTextOutsideQuotes(in, i + 1, "?>"), "?>")) {
                return cutShort();
            }
        } else if (rest.starts_with("<!DOCTYPE")) {
            // Up to its first '>', or from a '[' to the first "]>".
            const std::size_t stop = findOutsideQuotes(in, i + 9, "[>");
            if (stop == std::string_view::npos) {
                return cutShort();
            }
            if (in[stop] == '>') {
                copyThrough(stop, ">");
            } else if (!copyThrough(findTextOutsideQuotes(in, stop, "]>"), "]>")) {
                return cutShort();
            }
        } else if (rest.starts_with("<!")) {
            why = "its XML holds a declaration that is not a comment, a CDATA section or the document type";
            return std::nullopt;
        } else {
            const std::size_t end = tagEnd(in, i);
            if (end == std::string_view::npos) {
                return cutShort();
            }
            inText = false;
            charged = false;
            if (rest.starts_with("</")) {
                --depth;
                copyThrough(end, ">");
                continue;
            }
            const std::string_view tag = in.substr(i + 1, end - i - 1);
            const bool selfClosing = !tag.empty() && tag.back() == '/';
            std::size_t nameLength = 0;
            while (nameLength < tag.size() && !isXMLSpace(tag[nameLength]) && tag[nameLength] != '/') {
                ++nameLength;
            }
            const std::string_view name = tag.substr(0, nameLength);
            const bool textual = name == "string" || name == "key" || name == "data";
            // A key is a dictionary's member, not a value of its own.
            if (name != "plist" &&
                !budget.spend((name == "key" ? PropertyList::memberBytes : PropertyList::valueBytes) +
                              (textual ? PropertyList::textBytes(0) : 0))) {
                return overBudget();
            }
            if (name == "integer") {
                const auto notDecimal = [&why]() -> std::optional<std::string> {
                    why = "an <integer> is not a decimal number within the signed 64-bit range";
                    return std::nullopt;
                };
                if (selfClosing) {
                    return notDecimal();
                }
                const std::size_t textStart = end + 1;
                const std::size_t close = in.find('<', textStart);
                if (close == std::string_view::npos) {
                    return cutShort();
                }
                const std::optional<std::int64_t> value =
                    decimalInteger(in.substr(textStart, close - textStart));
                if (!value || in.substr(close).substr(0, 9) != "</integer") {
                    return notDecimal();
                }
                std::size_t after = close + 9;
                while (after < in.size() && isXMLSpace(in[after])) {
                    ++after;
                }
                if (after >= in.size() || in[after] != '>') {
                    return notDecimal();
                }
                out.append("<integer>");
                out.append(std::to_string(*value));
                out.append("</integer>");
                i = after + 1;
                continue;
            }
            if (!selfClosing && ++depth > PropertyList::maxDepth) {
                why = tooDeep();
                return std::nullopt;
            }
            inText = !selfClosing && (name == "string" || name == "key");
            charged = !selfClosing && textual;
            copyThrough(end, ">");
        }
    }
    return out;
}

// ---- Binary: the whole object graph is checked first ----

// The object graph is walked as libplist will read it: every reference is
// followed where it is used, so an object used twice is looked at and paid
// for twice. What a use costs is taken from the budget before the object is
// looked at, so the walk itself never does more work than the budget allows.
class BinaryCheck {
  public:
    BinaryCheck(std::string_view data, Budget& budget) : data_(data), budget_(budget) {}

    // Whether the list is sound and its tree within the budget; `nodes` is
    // then the number of values a complete reading gives. refusal() says why
    // it is not.
    bool run(std::size_t& nodes) {
        constexpr std::size_t kTrailer = 32;
        if (data_.size() < kBinaryMagic.size() + kTrailer + 1) {
            return false;
        }
        const std::size_t trailer = data_.size() - kTrailer;
        offsetSize_ = byte(trailer + 6);
        refSize_ = byte(trailer + 7);
        std::uint64_t top = 0;
        std::uint64_t tableOffset = 0;
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 ||
            !unsignedAt(trailer + 8, 8, objectCount_) || !unsignedAt(trailer + 16, 8, top) ||
            !unsignedAt(trailer + 24, 8, tableOffset)) {
            return false;
        }
        if (objectCount_ == 0 || top >= objectCount_ || tableOffset < kBinaryMagic.size() ||
            tableOffset >= trailer || objectCount_ > (trailer - tableOffset) / offsetSize_) {
            return false;
        }
        tableOffset_ = static_cast<std::size_t>(tableOffset);
        onPath_.assign(static_cast<std::size_t>(objectCount_), false);
        if (!value(top, 0)) {
            return false;
        }
        nodes = nodes_;
        return true;
    }

    std::string refusal() const {
        if (budget_.spent()) {
            return budget_.refusal();
        }
        return why_.empty() ? "its binary form is damaged" : why_;
    }

  private:
    std::uint8_t byte(std::size_t at) const noexcept { return static_cast<std::uint8_t>(data_[at]); }

    // A big-endian unsigned number of `width` bytes (1 to 8) at `at`.
    bool unsignedAt(std::size_t at, unsigned width, std::uint64_t& out) const noexcept {
        if (at > data_.size() || width > data_.size() - at) {
            return false;
        }
        out = 0;
        for (unsigned k = 0; k < width; ++k) {
            out = (out << 8) | byte(at + k);
        }
        return true;
    }

    // Whether `length` bytes from `at` lie inside the object area.
    bool inObjects(std::size_t at, std::uint64_t length) const noexcept {
        return at <= tableOffset_ && length <= tableOffset_ - at;
    }

    bool objectOffset(std::uint64_t index, std::size_t& out) const noexcept {
        std::uint64_t offset = 0;
        if (index >= objectCount_ ||
            !unsignedAt(tableOffset_ + static_cast<std::size_t>(index) * offsetSize_, offsetSize_, offset) ||
            offset < kBinaryMagic.size() || offset >= tableOffset_) {
            return false;
        }
        out = static_cast<std::size_t>(offset);
        return true;
    }

    // The element count of the object whose marker is at `at`; `payload` is
    // where its content starts.
    bool countOf(std::size_t at, std::uint64_t& count, std::size_t& payload) const noexcept {
        const unsigned nibble = byte(at) & 0x0F;
        if (nibble != 0x0F) {
            count = nibble;
            payload = at + 1;
            return true;
        }
        if (!inObjects(at + 1, 1)) {
            return false;
        }
        const std::uint8_t marker = byte(at + 1);
        if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) {
            return false;
        }
        const unsigned width = 1u << (marker & 0x0F);
        if (!inObjects(at + 2, width) || !unsignedAt(at + 2, width, count)) {
            return false;
        }
        payload = at + 2 + width;
        return true;
    }

    bool isStringObject(std::uint64_t index) const noexcept {
        std::size_t at = 0;
        if (!objectOffset(index, at)) {
            return false;
        }
        const unsigned type = byte(at) >> 4;
        return type == 0x5 || type == 0x6;
    }

    // The text of a data (0x4), ASCII (0x5) or UTF-16 (0x6) object whose
    // marker is at `at`, paid for as it is held once decoded (a UTF-16 unit
    // becomes up to three bytes of UTF-8).
    bool text(std::size_t at, unsigned type) {
        std::uint64_t count = 0;
        std::size_t payload = 0;
        if (!countOf(at, count, payload)) {
            return false;
        }
        const std::uint64_t unit = type == 0x6 ? 2 : 1;
        if (count > (std::numeric_limits<std::uint64_t>::max() / unit) || !inObjects(payload, count * unit) ||
            !budget_.spend(PropertyList::textBytes(static_cast<std::size_t>(count)))) {
            return false;
        }
        if (type == 0x4) {
            return true;
        }
        // Looked at once per object, however often it is used.
        if (const auto known = wider_.find(at); known != wider_.end()) {
            return budget_.spend(2 * known->second);
        }
        // libplist hands strings on as C strings: a NUL would cut them.
        std::uint64_t wider = 0;
        for (std::uint64_t k = 0; k < count; ++k) {
            const std::size_t p = payload + static_cast<std::size_t>(k * unit);
            const unsigned codeUnit = unit == 1 ? byte(p) : (unsigned{byte(p)} << 8) | byte(p + 1);
            if (codeUnit == 0) {
                why_ = "a string holds a NUL character";
                return false;
            }
            if (unit == 2 && codeUnit >= 0x80) {
                wider += codeUnit >= 0x800 ? 2 : 1;
            }
        }
        wider_.emplace(at, wider);
        return budget_.spend(2 * wider);
    }

    bool value(std::uint64_t index, int depth) {
        if (++nodes_ > PropertyList::maxNodes) {
            why_ = "it holds more than " + std::to_string(PropertyList::maxNodes) + " values";
            return false;
        }
        if (!budget_.spend(PropertyList::valueBytes)) {
            return false;
        }
        std::size_t at = 0;
        if (!objectOffset(index, at)) {
            return false;
        }
        const std::uint8_t marker = byte(at);
        const unsigned type = marker >> 4;
        const unsigned nibble = marker & 0x0F;
        switch (type) {
            case 0x0:
                return marker == 0x08 || marker == 0x09;
            case 0x1: {
                if (nibble > 4) {
                    return false;
                }
                const unsigned width = 1u << nibble;
                if (!inObjects(at + 1, width)) {
                    return false;
                }
                if (width == 16) {
                    std::uint64_t high = 0;
                    std::uint64_t low = 0;
                    unsignedAt(at + 1, 8, high);
                    unsignedAt(at + 9, 8, low);
                    const bool fitsPositive = high == 0 && low < (std::uint64_t{1} << 63);
                    const bool fitsNegative = high == ~std::uint64_t{0} && low >= (std::uint64_t{1} << 63);
                    return fitsPositive || fitsNegative;
                }
                return true;
            }
            case 0x2:
                return (nibble == 2 || nibble == 3) && inObjects(at + 1, 1u << nibble);
            case 0x3:
                return marker == 0x33 && inObjects(at + 1, 8);
            case 0x4:
            case 0x5:
            case 0x6:
                return text(at, type);
            case 0x8:
                return nibble < 8 && inObjects(at + 1, nibble + 1u);
            case 0xA:
            case 0xC:
            case 0xD: {
                if (depth + 1 > PropertyList::maxDepth) {
                    why_ = tooDeep();
                    return false;
                }
                std::uint64_t count = 0;
                std::size_t payload = 0;
                if (!countOf(at, count, payload)) {
                    return false;
                }
                // Its references must lie in the object area. How often
                // an object is used is no sign of damage (a writer stores a
                // repeated string once): every use is paid for below.
                const std::uint64_t width = (type == 0xD ? 2 : 1) * std::uint64_t{refSize_};
                if (payload > tableOffset_ || count > (tableOffset_ - payload) / width ||
                    !inObjects(payload, count * width)) {
                    return false;
                }
                if (onPath_[static_cast<std::size_t>(index)]) {
                    why_ = "an object of its binary form contains itself";
                    return false;
                }
                onPath_[static_cast<std::size_t>(index)] = true;
                for (std::uint64_t k = 0; k < count; ++k) {
                    std::uint64_t child = 0;
                    if (type == 0xD) {
                        std::uint64_t key = 0;
                        unsignedAt(payload + static_cast<std::size_t>(k) * refSize_, refSize_, key);
                        if (key >= objectCount_ || !isStringObject(key) || !keyText(key)) {
                            return false;
                        }
                        unsignedAt(payload + static_cast<std::size_t>(count + k) * refSize_, refSize_, child);
                    } else {
                        unsignedAt(payload + static_cast<std::size_t>(k) * refSize_, refSize_, child);
                    }
                    if (!value(child, depth + 1)) {
                        return false;
                    }
                }
                onPath_[static_cast<std::size_t>(index)] = false;
                return true;
            }
            default:
                return false;
        }
    }

    // A dictionary key: a string object with a sound extent, paid for as a
    // member (libplist keeps it as a node of its own, this tree in the
    // map's node) but not counted among the values.
    bool keyText(std::uint64_t index) {
        std::size_t at = 0;
        return budget_.spend(PropertyList::memberBytes) && objectOffset(index, at) && text(at, byte(at) >> 4);
    }

    std::string_view data_;
    Budget& budget_;
    unsigned offsetSize_ = 0;
    unsigned refSize_ = 0;
    std::uint64_t objectCount_ = 0;
    std::size_t tableOffset_ = 0;
    std::size_t nodes_ = 0;
    std::vector<bool> onPath_;
    // By the offset of a sound string object: the bytes its UTF-8 form
    // takes beyond one per code unit.
    std::unordered_map<std::size_t, std::uint64_t> wider_;
    // Why the list was refused, when something more telling than a damaged
    // form did.
    std::string why_;
};

// The number of values in a libplist tree.
std::size_t countNodes(plist_t node) {
    std::size_t count = 1;
    switch (plist_get_node_type(node)) {
        case PLIST_ARRAY: {
            const std::uint32_t size = plist_array_get_size(node);
            for (std::uint32_t k = 0; k < size; ++k) {
                count += countNodes(plist_array_get_item(node, k));
            }
            break;
        }
        case PLIST_DICT: {
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, iter, &key, &item);
                std::free(key);
                if (item == nullptr) {
                    break;
                }
                count += countNodes(item);
            }
            std::free(iter);
            break;
        }
        default:
            break;
    }
    return count;
}

// ---- libplist tree to value ----

constexpr const char* kNotUTF8 = "a string or key is not well-formed UTF-8";
constexpr const char* kNotAList = "it is neither well-formed XML nor a binary property list";

std::optional<std::string> takeString(char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    std::string out(text);
    std::free(text);
    if (!isWellFormedUTF8(out)) {
        return std::nullopt;
    }
    return out;
}

// The value of a libplist tree, or nothing when it is not one this reader
// accepts; `why` then says why, unless the tree was merely incomplete.
std::optional<PlistValue> convert(plist_t node, int depth, std::size_t& nodes, std::string& why) {
    if (node == nullptr) {
        return std::nullopt;
    }
    if (++nodes > PropertyList::maxNodes) {
        why = "it holds more than " + std::to_string(PropertyList::maxNodes) + " values";
        return std::nullopt;
    }
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return PlistValue(b != 0);
        }
        case PLIST_UINT: {
            // The bits of a signed value: every integer was range-checked.
            std::uint64_t bits = 0;
            plist_get_uint_val(node, &bits);
            return PlistValue(static_cast<std::int64_t>(bits));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return PlistValue(d);
        }
        case PLIST_STRING: {
            char* text = nullptr;
            plist_get_string_val(node, &text);
            std::optional<std::string> string = takeString(text);
            if (!string) {
                why = kNotUTF8;
                return std::nullopt;
            }
            return PlistValue(std::move(*string));
        }
        case PLIST_DATA: {
            char* bytes = nullptr;
            std::uint64_t length = 0;
            plist_get_data_val(node, &bytes, &length);
            PlistValue::Data data;
            if (bytes != nullptr) {
                data.bytes.assign(bytes, static_cast<std::size_t>(length));
                std::free(bytes);
            }
            return PlistValue(std::move(data));
        }
        case PLIST_DATE: {
            std::int32_t seconds = 0;
            std::int32_t microseconds = 0;
            plist_get_date_val(node, &seconds, &microseconds);
            return PlistValue(PlistValue::Date{seconds + microseconds / 1e6});
        }
        case PLIST_UID: {
            std::uint64_t uid = 0;
            plist_get_uid_val(node, &uid);
            return PlistValue(PlistValue::UID{uid});
        }
        case PLIST_ARRAY: {
            if (depth + 1 > PropertyList::maxDepth) {
                why = tooDeep();
                return std::nullopt;
            }
            PlistValue::Array array;
            const std::uint32_t size = plist_array_get_size(node);
            array.reserve(size);
            for (std::uint32_t k = 0; k < size; ++k) {
                std::optional<PlistValue> item =
                    convert(plist_array_get_item(node, k), depth + 1, nodes, why);
                if (!item) {
                    return std::nullopt;
                }
                array.push_back(std::move(*item));
            }
            return PlistValue(std::move(array));
        }
        case PLIST_DICT: {
            if (depth + 1 > PropertyList::maxDepth) {
                why = tooDeep();
                return std::nullopt;
            }
            PlistValue::Dictionary dictionary;
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            std::unique_ptr<void, decltype(&std::free)> iterHolder(iter, &std::free);
            for (;;) {
                char* rawKey = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, iter, &rawKey, &item);
                if (item == nullptr) {
                    std::free(rawKey);
                    break;
                }
                std::optional<std::string> key = takeString(rawKey);
                if (!key) {
                    why = kNotUTF8;
                    return std::nullopt;
                }
                std::optional<PlistValue> converted = convert(item, depth + 1, nodes, why);
                if (!converted) {
                    return std::nullopt;
                }
                // A repeated key: the later value wins, as in libplist's own
                // reading of XML.
                dictionary.insert_or_assign(std::move(*key), std::move(*converted));
            }
            return PlistValue(std::move(dictionary));
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

PropertyList::Reading PropertyList::decode(std::string_view bytes) {
    Reading reading;
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max() / 2) {
        reading.refusal =
            "it is larger than " + std::to_string(std::numeric_limits<std::uint32_t>::max() / 2) + " bytes";
        return reading;
    }
    Budget budget(bytes.size());
    plist_t raw = nullptr;
    std::optional<std::size_t> expectedNodes;
    if (bytes.starts_with(kBinaryMagic)) {
        BinaryCheck check(bytes, budget);
        std::size_t nodes = 0;
        if (!check.run(nodes)) {
            reading.refusal = check.refusal();
            return reading;
        }
        expectedNodes = nodes;
        plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
    } else {
        const std::optional<std::string> xml = preparedXML(bytes, budget, reading.refusal);
        if (!xml) {
            return reading;
        }
        plist_from_xml(xml->data(), static_cast<std::uint32_t>(xml->size()), &raw);
    }
    const PlistHandle tree(raw);
    if (!tree) {
        reading.refusal = expectedNodes ? "its binary form is damaged" : kNotAList;
        return reading;
    }
    if (expectedNodes && countNodes(tree.get()) != *expectedNodes) {
        reading.refusal = "its binary form is damaged";
        return reading;
    }
    std::size_t nodes = 0;
    std::string why;
    reading.charged = static_cast<std::size_t>(budget.used());
    reading.value = convert(tree.get(), 0, nodes, why);
    if (!reading.value) {
        reading.refusal = !why.empty() ? why : expectedNodes ? "its binary form is damaged" : kNotAList;
    }
    return reading;
}

}  // namespace marnow
