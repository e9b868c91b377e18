// Names of the trashed copies in the jobs folder's trash, and their order.
//
// A job removed at Unix second T is moved to "<label>.<T>.json"; when that
// name is taken, to "<label>.<T>-<sequence>.json" with sequence 1 to 999.
// Reading a name back: it must end with ".json" and must not begin with a
// dot; of what precedes ".json", the label is the text before the last dot,
// and the text after it is split at its first hyphen into at most two
// pieces, empty pieces left out. The first piece is T, the second (when
// there is one) the sequence, else 0; each must be a decimal 64-bit integer
// with an optional leading '+' or '-'. trashRemovalTime (core/ledger) reads
// only T with these same rules.
//
// Trashed copies are listed newest first: larger removedAt, then larger
// sequence, then the label greater in plain byte order.
//
// Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marnow {

// One copy in the trash.
struct TrashedJob {
    std::string label;           // the label part of the name
    std::string fileName;        // the name inside the trash folder
    std::int64_t removedAt = 0;  // T, Unix seconds
    std::int64_t sequence = 0;   // the number after the hyphen, 0 for the first copy
    std::string path;            // trash folder + "/" + fileName

    friend bool operator==(const TrashedJob&, const TrashedJob&) = default;
};

// The pieces of a trash file name, before any number is read.
struct TrashNameParts {
    std::string_view label;
    std::string_view first;                  // empty when the tail had no piece
    std::optional<std::string_view> second;  // the piece after the hyphen
};

// Splits `fileName` as described above; nothing when it does not end with
// ".json", begins with a dot, or has no dot before ".json".
std::optional<TrashNameParts> splitTrashName(std::string_view fileName) noexcept;

// A decimal 64-bit integer with an optional leading '+' or '-', digits only,
// no overflow; nothing otherwise (the empty text included).
std::optional<std::int64_t> parseTrashNumber(std::string_view text) noexcept;

// The copy that `fileName` names in the trash folder `trashDir`, or nothing
// when the name is not a trash file name.
std::optional<TrashedJob> parseTrashName(std::string_view fileName, std::string_view trashDir);

// "<label>.<removedAt>.json" for sequence 0, else
// "<label>.<removedAt>-<sequence>.json".
std::string trashFileName(std::string_view label, std::int64_t removedAt, std::int64_t sequence);

// True when `a` is listed before `b` (newest first).
bool trashedBefore(const TrashedJob& a, const TrashedJob& b) noexcept;

}  // namespace marnow
