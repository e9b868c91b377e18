// Reading the removal time back from the name of a file in the jobs folder's
// trash. The job store names a trashed copy "<label>.<removedAt>.json" or,
// when that name is taken, "<label>.<removedAt>-<sequence>.json"; pruning old
// trash proofs needs <removedAt> again. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace marnow {

// The removal time (Unix seconds) written in a trash file name, or nothing.
// The name must end with ".json" and must not begin with a dot; of what
// precedes ".json", the text after the last dot is split at its first hyphen,
// empty pieces left out, and the first piece must be a decimal 64-bit integer
// with an optional leading '+' or '-' (no overflow). The text after the
// hyphen is not examined.
std::optional<std::int64_t> trashRemovalTime(std::string_view fileName) noexcept;

}  // namespace marnow
