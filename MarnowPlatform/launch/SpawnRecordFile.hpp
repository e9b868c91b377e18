// SpawnRecordFile: reading and writing the spawn record file
// (core/launch/SpawnRecord.hpp has its form and path).
//
// read() never fails loudly: a missing, unreadable, oversized or invalid
// file gives nothing, and the caller treats that as no child to adopt.
//
// write() is the exec shim's, on the start path of every job: it creates the
// record's folder (0700, with intermediate folders), writes the bytes to a
// reused temporary file beside the record (".<name>.tmp", truncated, 0600,
// close-on-exec), fsyncs it and renames it over the record. The folder is not
// synced: a record lost in a crash only means a job that cannot be adopted.
// On any failure after the temporary file was opened it is removed; the error
// is StateFileSystemError with the errno and "<call> <path>: <reason>".
//
// One writer per label at a time (the shim of its current run); readers see
// the old or the new record. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "core/launch/SpawnRecord.hpp"
#include "core/state/StateFileSystem.hpp"

namespace marnow {

class SpawnRecordFile {
  public:
    SpawnRecordFile() = delete;

    // Records larger than this are not records.
    static constexpr std::size_t maxBytes = 64 * 1024;

    static std::optional<SpawnRecord> read(const std::string& path);
    // Throws StateFileSystemError.
    static void write(const SpawnRecord& record, const std::string& path);
    // The temporary file write() uses for `path`.
    static std::string temporaryPath(const std::string& path);
};

}  // namespace marnow
