// Parsing and checking of control requests: the daemon's server cuts a line
// off its socket and hands the bytes to IPCCodec::parse, which answers with
// either a checked IPCRequest or the one IPCError of the first check that
// failed (code tooLarge for a line above the size limit, badRequest for every
// other problem). The messages are the protocol's own and clients show them as
// they come.
//
// The request object allows exactly the keys v, id, verb, label, kill, force,
// stream and lines:
//   v       integer 1, required
//   id      1-64 bytes of letters, digits, '.', '_', '-', required
//   verb    one of the eleven verb words, required
//   label   a valid job label; required by the verbs that act on a job and
//           refused by the others
//   kill    boolean, kickstart only      force   boolean, enable only
//   stream  "stdout" or "stderr", tail only
//   lines   integer 1-500, tail only
// For an optional key the verb is checked before the value, and JSON null is a
// value of the wrong type.
//
// Pure functions without state; safe from any thread at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "core/ipc/IPCErrorCode.hpp"
#include "core/ipc/IPCRequest.hpp"

namespace marnow {

using IPCParseResult = std::variant<IPCRequest, IPCError>;

namespace IPCCodec {

inline constexpr std::int64_t protocolVersion = 1;
inline constexpr std::size_t maxRequestBytes = 4096;
inline constexpr std::size_t maxIdLength = 64;
inline constexpr std::size_t maxLabelLength = 200;

// True when `label` has 1 to 200 bytes, starts with an ASCII letter, a digit or
// '_', and goes on with letters, digits, '.', '_' or '-' only.
bool isValidLabel(std::string_view label) noexcept;

// True when `id` has 1 to 64 bytes, each an ASCII letter, a digit, '.', '_' or
// '-'.
bool isValidId(std::string_view id) noexcept;

// Parses one request line, given without its line feed. Never throws.
IPCParseResult parse(std::string_view line);

}  // namespace IPCCodec
}  // namespace marnow
