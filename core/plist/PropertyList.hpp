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
//   - A binary list may reference one object from many places, and its tree
//     holds a copy for every use: a few hundred bytes of nested arrays that
//     each hold the same child twice expand to gigabytes. Such a list is
//     refused before anything is decoded when its tree would hold more than
//     decodedBudget(size) (one for each value and each dictionary key, plus
//     the bytes of every string, key and data value, counted once per use),
//     and so is an object that contains itself. An XML list has no shared
//     objects: its tree never holds more than its text.
//   - XML text full of character references is read in time that grows with
//     its length (libplist alone takes time in its square).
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
    // What the tree of a binary list may hold (see above): the larger of
    // minDecodedBudget and decodedBudgetFactor times the list's size, never
    // more than maxDecodedBudget. A list of 1 MiB, the most the importer and
    // the daemon read, may thus hold 8 MiB.
    static constexpr std::size_t minDecodedBudget = std::size_t{1} << 20;
    static constexpr std::size_t decodedBudgetFactor = 8;
    static constexpr std::size_t maxDecodedBudget = std::size_t{64} << 20;
    static constexpr std::size_t decodedBudget(std::size_t bytes) noexcept {
        const std::size_t scaled =
            bytes > maxDecodedBudget / decodedBudgetFactor ? maxDecodedBudget : bytes * decodedBudgetFactor;
        return scaled < minDecodedBudget ? minDecodedBudget : scaled;
    }

    // The value the bytes hold, or nothing when they are not a property list
    // this reader accepts. Never throws except std::bad_alloc.
    static std::optional<PlistValue> read(std::string_view bytes);
};

}  // namespace marnow
