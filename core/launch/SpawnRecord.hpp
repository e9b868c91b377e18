// SpawnRecord: the small file through which a job process is recognised
// after the daemon (or the privileged helper) that started it restarted.
//
// The exec shim writes it for its own process just before it becomes the
// job's program, so it names that very process: pid, process group and start
// time. A later reader accepts a live process as the job only when the pid's
// current start time equals pidStartTime exactly; a reused pid has another.
//
// File: state/spawn/<label>.json under a state root (the support folder, or
// the helper's data folder), one compact JSON object with sorted keys and one
// trailing newline:
//   {"label":"a.b","pgid":4242,"pid":4242,
//    "pidStartTime":{"microseconds":120000,"seconds":8812},
//    "schemaVersion":1,"writtenAt":1700000000.25}
// pidStartTime is the kernel's start time as ProcessStartTime holds it here:
// seconds and microseconds since boot (see core/state/ProcessStartTime.hpp).
// writtenAt is a date in seconds since 1970 with a fraction.
//
// This is the pure half (coding, paths); reading and writing the file is
// MarnowPlatform/launch/SpawnRecordFile. Plain value; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/state/ProcessStartTime.hpp"
#include "core/time/Date.hpp"

namespace marnow {

struct SpawnRecord {
    static constexpr std::int64_t currentSchemaVersion = 1;

    std::int64_t schemaVersion = currentSchemaVersion;
    std::string label;
    std::int32_t pid = 0;
    std::int32_t pgid = 0;
    ProcessStartTime pidStartTime;
    Date writtenAt;

    SpawnRecord() = default;
    SpawnRecord(std::string labelIn, std::int32_t pidIn, std::int32_t pgidIn, ProcessStartTime startIn,
                Date writtenAtIn)
        : label(std::move(labelIn)),
          pid(pidIn),
          pgid(pgidIn),
          pidStartTime(startIn),
          writtenAt(writtenAtIn) {}

    // stateRoot + "/state/spawn".
    static std::string directory(std::string_view stateRoot);
    // directory(stateRoot) + "/" + label + ".json"; throws InvalidLabelError
    // (StateLabel.hpp) before building anything when the label is refused.
    // The state root is used as given.
    static std::string path(std::string_view stateRoot, std::string_view label);

    // The file's bytes: the compact sorted object and one newline.
    std::string encoded() const;
    // The record in `bytes`; absent when they are not JSON, a key is missing
    // or of the wrong type or range, the schema version is not 1, or pid or
    // pgid is below 2. Unknown keys are ignored; the label is not compared
    // with anything.
    static std::optional<SpawnRecord> decode(std::string_view bytes);

    friend bool operator==(const SpawnRecord&, const SpawnRecord&) = default;
};

}  // namespace marnow
