// Binary property lists (bplist00) built object by object, for tests and
// benchmarks of what reads them; and the shared-reference bomb, a small list
// whose tree would hold gigabytes. Header only, so that a benchmark can use it
// without the test library.
//
// The builder writes what a list holds and nothing more: references and
// offsets as wide as the list needs, no uniquing, no checks. Objects refer to
// each other by the index their call gave, so a test can share an object or
// make a cycle. Not thread-safe; plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marnow::test {

class BinaryPlistBuilder {
  public:
    using Index = std::uint64_t;

    // An ASCII string (marker 0x5).
    Index string(std::string_view text);
    // A UTF-16 string (marker 0x6) of big-endian code units.
    Index utf16(const std::u16string& text);
    // Raw bytes (marker 0x4).
    Index data(std::string_view bytes);
    Index boolean(bool value);
    // A one-byte integer.
    Index integer(std::uint8_t value);
    Index array(std::vector<Index> elements);
    Index dictionary(std::vector<std::pair<Index, Index>> members);

    // The list with `top` as its top object.
    std::string bytes(Index top) const;

  private:
    struct Object {
        std::string head;               // the marker, its count and any payload
        std::vector<Index> references;  // written after head, each refSize wide
    };
    Index add(Object object);
    std::vector<Object> objects_;
};

// The bomb: `levels` nested arrays, each holding the next one twice, the
// innermost holding a string of `leafBytes` bytes twice, so that a reading
// which copies what it shares holds 2^levels copies of the string. With a
// label, the top is a launchd job's dictionary {Label, ProgramArguments
// ["/bin/true"], Bomb: the arrays}; without one, the top is the outer array.
std::string plistBomb(int levels, std::size_t leafBytes, const std::optional<std::string>& label = {});

// Lists of few bytes and many values, each under a launchd job's Label
// (Bomb: the shape) when one is given:
//   plistValueBomb: `levels` nested arrays, each holding the one below
//     `width` times, over one `true`: width^levels values (7 and 7 give
//     823,543 in about 200 bytes);
//   plistWideBomb: an array holding `uses` times one array of `values`
//     distinct `true` objects: uses * values values (1,000 and 1,000 give a
//     million in about 7 KB).
std::string plistValueBomb(int levels, int width, const std::optional<std::string>& label = {});
std::string plistWideBomb(std::size_t uses, std::size_t values, const std::optional<std::string>& label = {});

// ---- Implementation ----

namespace encoding {

// The fewest bytes that hold `value` (at least one).
inline unsigned widthOf(std::uint64_t value) {
    unsigned width = 1;
    while (width < 8 && (value >> (8 * width)) != 0) {
        ++width;
    }
    return width;
}

inline void putBigEndian(std::string& out, std::uint64_t value, unsigned width) {
    for (unsigned k = width; k-- > 0;) {
        out += static_cast<char>((value >> (8 * k)) & 0xFF);
    }
}

// A marker with its element count: in the low nibble below 15, else in an
// integer object after it.
inline std::string marker(unsigned type, std::uint64_t count) {
    std::string out;
    if (count < 15) {
        out += static_cast<char>((type << 4) | count);
        return out;
    }
    out += static_cast<char>((type << 4) | 0x0F);
    unsigned width = widthOf(count);
    unsigned power = 0;
    while ((1u << power) < width) {
        ++power;
    }
    out += static_cast<char>(0x10 | power);
    putBigEndian(out, count, 1u << power);
    return out;
}

}  // namespace encoding

inline BinaryPlistBuilder::Index BinaryPlistBuilder::add(Object object) {
    objects_.push_back(std::move(object));
    return objects_.size() - 1;
}

inline BinaryPlistBuilder::Index BinaryPlistBuilder::string(std::string_view text) {
    return add({encoding::marker(0x5, text.size()) + std::string(text), {}});
}

inline BinaryPlistBuilder::Index BinaryPlistBuilder::utf16(const std::u16string& text) {
    std::string head = encoding::marker(0x6, text.size());
    for (const char16_t unit : text) {
        encoding::putBigEndian(head, unit, 2);
    }
    return add({std::move(head), {}});
}

inline BinaryPlistBuilder::Index BinaryPlistBuilder::data(std::string_view bytes) {
    return add({encoding::marker(0x4, bytes.size()) + std::string(bytes), {}});
}

inline BinaryPlistBuilder::Index BinaryPlistBuilder::boolean(bool value) {
    return add({std::string(1, value ? '\x09' : '\x08'), {}});
}

inline BinaryPlistBuilder::Index BinaryPlistBuilder::integer(std::uint8_t value) {
    return add({std::string{'\x10', static_cast<char>(value)}, {}});
}

inline BinaryPlistBuilder::Index BinaryPlistBuilder::array(std::vector<Index> elements) {
    return add({encoding::marker(0xA, elements.size()), std::move(elements)});
}

inline BinaryPlistBuilder::Index BinaryPlistBuilder::dictionary(
    std::vector<std::pair<Index, Index>> members) {
    Object object{encoding::marker(0xD, members.size()), {}};
    for (const auto& member : members) {
        object.references.push_back(member.first);
    }
    for (const auto& member : members) {
        object.references.push_back(member.second);
    }
    return add(std::move(object));
}

inline std::string BinaryPlistBuilder::bytes(Index top) const {
    const unsigned refSize = encoding::widthOf(objects_.empty() ? 0 : objects_.size() - 1);
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const Object& object : objects_) {
        offsets.push_back(out.size());
        out += object.head;
        for (const Index reference : object.references) {
            encoding::putBigEndian(out, reference, refSize);
        }
    }
    const std::uint64_t table = out.size();
    const unsigned offsetSize = encoding::widthOf(table);
    for (const std::uint64_t offset : offsets) {
        encoding::putBigEndian(out, offset, offsetSize);
    }
    out += std::string(6, '\0');
    out += static_cast<char>(offsetSize);
    out += static_cast<char>(refSize);
    encoding::putBigEndian(out, objects_.size(), 8);
    encoding::putBigEndian(out, top, 8);
    encoding::putBigEndian(out, table, 8);
    return out;
}

namespace encoding {

// The list with `shape` at the top, or under a launchd job's Label.
inline std::string underLabel(BinaryPlistBuilder& list, BinaryPlistBuilder::Index shape,
                              const std::optional<std::string>& label) {
    if (!label) {
        return list.bytes(shape);
    }
    const BinaryPlistBuilder::Index top =
        list.dictionary({{list.string("Label"), list.string(*label)},
                         {list.string("ProgramArguments"), list.array({list.string("/bin/true")})},
                         {list.string("Bomb"), shape}});
    return list.bytes(top);
}

}  // namespace encoding

inline std::string plistBomb(int levels, std::size_t leafBytes, const std::optional<std::string>& label) {
    BinaryPlistBuilder list;
    BinaryPlistBuilder::Index inner = list.string(std::string(leafBytes, 'x'));
    for (int level = 0; level < levels; ++level) {
        inner = list.array({inner, inner});
    }
    return encoding::underLabel(list, inner, label);
}

inline std::string plistValueBomb(int levels, int width, const std::optional<std::string>& label) {
    BinaryPlistBuilder list;
    BinaryPlistBuilder::Index inner = list.boolean(true);
    for (int level = 0; level < levels; ++level) {
        inner = list.array(std::vector<BinaryPlistBuilder::Index>(static_cast<std::size_t>(width), inner));
    }
    return encoding::underLabel(list, inner, label);
}

inline std::string plistWideBomb(std::size_t uses, std::size_t values,
                                 const std::optional<std::string>& label) {
    BinaryPlistBuilder list;
    std::vector<BinaryPlistBuilder::Index> trues;
    for (std::size_t k = 0; k < values; ++k) {
        trues.push_back(list.boolean(true));
    }
    const BinaryPlistBuilder::Index inner = list.array(std::move(trues));
    return encoding::underLabel(list, list.array(std::vector<BinaryPlistBuilder::Index>(uses, inner)), label);
}

}  // namespace marnow::test
