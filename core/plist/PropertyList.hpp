// PropertyList: the reader of launchd property lists (XML or binary) and the
// value tree it gives.
//
// read() accepts exactly what libplist accepts, with these corrections:
//   - XML integers are read here, not by libplist (which reads them with
//     base 0, so "08" gave 0 and "010" gave 8): an integer is optional blanks,
//     an optional sign, one or more decimal digits (leading zeros allowed:
//     "08" is 8) and optional blanks. Anything else (hexadecimal, an empty
//     element, a value outside the signed 64-bit range) makes the data not a
//     property list.
//   - A binary list is checked as a whole before libplist reads it: trailer,
//     offset table, every object's extent, every reference, the key type of
//     every dictionary, integer range, strings without NUL. A list whose
//     object graph libplist would read only in part (a truncated or damaged
//     list it turns into an empty or shorter result) is not a property list.
//   - Nesting deeper than maxDepth, a value tree of more than maxNodes values,
//     a NUL byte in XML, and text that is not well-formed UTF-8 are refused.
//   - What reading a list takes in memory is bounded by decodedBudget(size):
//     while the tree is built, libplist's tree and this one exist side by
//     side, so every value, every dictionary member and every byte of text or
//     data is charged what the two take (valueBytes, memberBytes, textBytes,
//     measured with glibc's allocator). The charge is counted from the input
//     before libplist builds anything: from the elements of an XML list, and
//     from the object graph of a binary list, where one object may be used
//     from many places and is charged at every use (the tree holds a copy
//     for each: a few hundred bytes of nested arrays that each hold the same
//     child several times expand to hundreds of thousands of values). A list
//     over its budget, and a binary list with an object that contains
//     itself, are refused before anything is decoded.
//   - XML text full of character references is read in time that grows with
//     its length (libplist alone takes time in its square).
// A refused list comes with the reason, in words for the people who see it
// (decode()); read() gives the value alone.
// OpenStep text lists are not read (libplist 2.2 cannot).
//
// Everything here is pure and may run on any thread at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace marnow {

class PlistValue {
  public:
    using Array = std::vector<PlistValue>;
    using Dictionary = std::map<std::string, PlistValue, std::less<>>;

    // A point in time: seconds since 2001-01-01 00:00 UTC.
    struct Date {
        double seconds = 0;
        friend bool operator==(const Date&, const Date&) = default;
    };
    // Raw bytes (<data>).
    struct Data {
        std::string bytes;
        friend bool operator==(const Data&, const Data&) = default;
    };
    // A keyed-archiver object reference (binary lists only).
    struct UID {
        std::uint64_t value = 0;
        friend bool operator==(const UID&, const UID&) = default;
    };

    // The cases, in declaration order.
    enum class Kind { boolean, integer, real, string, date, data, uid, array, dictionary };

    PlistValue() noexcept : value_(false) {}
    explicit PlistValue(bool b) noexcept : value_(b) {}
    explicit PlistValue(std::int64_t i) noexcept : value_(i) {}
    explicit PlistValue(double d) noexcept : value_(d) {}
    explicit PlistValue(std::string s) noexcept : value_(std::move(s)) {}
    explicit PlistValue(Date d) noexcept : value_(d) {}
    explicit PlistValue(Data d) noexcept : value_(std::move(d)) {}
    explicit PlistValue(UID u) noexcept : value_(u) {}
    explicit PlistValue(Array a) noexcept : value_(std::move(a)) {}
    explicit PlistValue(Dictionary d) noexcept : value_(std::move(d)) {}

    Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }

    // The payload of the matching case, nullptr for any other. A property-list
    // Boolean is never an integer and an integer never a Boolean or a real.
    const bool* ifBoolean() const noexcept { return std::get_if<bool>(&value_); }
    const std::int64_t* ifInteger() const noexcept { return std::get_if<std::int64_t>(&value_); }
    const double* ifReal() const noexcept { return std::get_if<double>(&value_); }
    const std::string* ifString() const noexcept { return std::get_if<std::string>(&value_); }
    const Data* ifData() const noexcept { return std::get_if<Data>(&value_); }
    const Array* ifArray() const noexcept { return std::get_if<Array>(&value_); }
    const Dictionary* ifDictionary() const noexcept { return std::get_if<Dictionary>(&value_); }

    // The member `key` of a dictionary; nullptr for another case or no such key.
    const PlistValue* find(std::string_view key) const noexcept;

    friend bool operator==(const PlistValue&, const PlistValue&) = default;

  private:
    std::variant<bool, std::int64_t, double, std::string, Date, Data, UID, Array, Dictionary> value_;
};

struct PropertyList {
    // Deepest nesting of containers read (the top level is depth 1).
    static constexpr int maxDepth = 256;
    // Most values in one tree.
    static constexpr std::size_t maxNodes = 1u << 20;

    // What a tree takes, in bytes of memory, while read() builds it: the
    // value in this tree and libplist's node with its data (104 bytes
    // measured, kept here with room).
    static constexpr std::size_t libplistNodeBytes = 112;
    // The smallest heap block with its header.
    static constexpr std::size_t allocationBytes = 32;
    // One value.
    static constexpr std::size_t valueBytes = sizeof(PlistValue) + libplistNodeBytes;
    // One dictionary member beyond its value: the map node's links and key,
    // its block header, and libplist's key node.
    static constexpr std::size_t memberBytes =
        4 * sizeof(void*) + sizeof(std::string) + 16 + libplistNodeBytes;
    // A string, key or data value of `length` bytes: a copy in each tree.
    static constexpr std::size_t textBytes(std::size_t length) noexcept {
        return 2 * (length + allocationBytes);
    }

    // What reading a list of `bytes` bytes may take: decodedBudgetFactor
    // times its size, at least minDecodedBudget, at most maxDecodedBudget.
    // The floor holds any real launchd job (tens to hundreds of values take
    // tens of kilobytes) many times over. The factor lets a binary list keep
    // what makes it small: its writer stores each distinct key, string and
    // number once, so a use costs it one or two bytes of reference while the
    // value it stands for takes a few hundred once decoded. XML spends at
    // least seven bytes of text on a value and stays far within the factor.
    // A list of 1 MiB, the most the importer and the daemon read, thus takes
    // at most 64 MiB, and one of a few kilobytes at most 1 MiB.
    static constexpr std::size_t minDecodedBudget = std::size_t{1} << 20;
    static constexpr std::size_t decodedBudgetFactor = 128;
    static constexpr std::size_t maxDecodedBudget = std::size_t{64} << 20;
    static constexpr std::size_t decodedBudget(std::size_t bytes) noexcept {
        const std::size_t scaled =
            bytes > maxDecodedBudget / decodedBudgetFactor ? maxDecodedBudget : bytes * decodedBudgetFactor;
        return scaled < minDecodedBudget ? minDecodedBudget : scaled;
    }

    // What a reading gave: the value, or why the bytes are not a property
    // list this reader accepts (e.g. "decoded, it would take more than
    // 1048576 bytes of memory, the most a list of 201 bytes may take").
    struct Reading {
        std::optional<PlistValue> value;
        std::string refusal;
        // What the budget was charged for a list read whole: what building
        // its tree takes, in bytes.
        std::size_t charged = 0;
    };

    // Never throws except std::bad_alloc.
    static Reading decode(std::string_view bytes);
    // The value the bytes hold, or nothing when they are not a property list
    // this reader accepts. Never throws except std::bad_alloc.
    static std::optional<PlistValue> read(std::string_view bytes) { return decode(bytes).value; }
};

}  // namespace marnow
