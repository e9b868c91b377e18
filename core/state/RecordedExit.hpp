// RecordedExit: how one run of a job ended, as the runtime-state file and
// the run records keep it.
//
//   exitKind   code          kind()
//   "status"   exit status   ExitKind::status(code)
//   "signal"   signal        ExitKind::signal(code)
//   "replaced" signal        ExitKind::signal(code)  (the runner stopped the run to start a new one)
//   "unknown"  absent        ExitKind::unknown()     (the end was not observed)
// Any other combination has no kind and is refused when decoded with
// "bad exit record" on the key exitKind.
//
// JSON: {"at": seconds since 1970, "code": int (optional), "exitKind": string}.
// Plain value; thread-safe to read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json/JSONValue.hpp"
#include "core/supervisor/SupervisorPhase.hpp"
#include "core/text/RawValue.hpp"
#include "core/time/Date.hpp"

namespace marnow {

struct RecordedExit {
    enum class Kind { status, signal, replaced, unknown };

    Kind exitKind = Kind::unknown;
    std::optional<std::int32_t> code;
    Date at;

    RecordedExit() = default;
    RecordedExit(Kind exitKindIn, std::optional<std::int32_t> codeIn, Date atIn)
        : exitKind(exitKindIn), code(codeIn), at(atIn) {}
    // From how a child ended.
    RecordedExit(ExitKind kind, Date atIn);
    // "replaced" with the signal number.
    static RecordedExit replacedBySignal(std::int32_t signal, Date at) {
        return RecordedExit(Kind::replaced, signal, at);
    }
    // "unknown", no code.
    static RecordedExit unknown(Date at) { return RecordedExit(Kind::unknown, std::nullopt, at); }

    // The exit this record describes, or absent for a combination that means nothing.
    std::optional<ExitKind> kind() const noexcept;

    JSONValue toJSON() const;
    // Throws JobDecodingError (subject "a state record").
    static RecordedExit fromJSON(const JSONValue& value);

    friend bool operator==(const RecordedExit&, const RecordedExit&) = default;
};

template <>
struct RawValues<RecordedExit::Kind> {
    static constexpr std::string_view typeName = "RecordedExit.Kind";
    static constexpr std::array<std::pair<RecordedExit::Kind, std::string_view>, 4> cases = {{
        {RecordedExit::Kind::status, "status"},
        {RecordedExit::Kind::signal, "signal"},
        {RecordedExit::Kind::replaced, "replaced"},
        {RecordedExit::Kind::unknown, "unknown"},
    }};
};

}  // namespace marnow
