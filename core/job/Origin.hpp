// Origin: where an imported job came from (the launchd property list's path,
// its label, and the SHA-256 of its bytes as 64 lower-case hexadecimal
// digits). Absent for jobs created here.
//
// JSON form: the job file's `origin` object, each text written when present;
// other members are kept in `extras`.
//
// A plain value; safe to read from any thread.
#pragma once

#include <optional>
#include <string>

#include "core/json/JSONValue.hpp"

namespace marnow {

struct Origin {
    std::optional<std::string> importedFrom;
    std::optional<std::string> label;
    std::optional<std::string> plistSha256;
    // Members of the origin object that the model does not know.
    JSONValue::Object extras;

    Origin() = default;
    Origin(std::optional<std::string> importedFromIn, std::optional<std::string> labelIn,
           std::optional<std::string> plistSha256In)
        : importedFrom(std::move(importedFromIn)),
          label(std::move(labelIn)),
          plistSha256(std::move(plistSha256In)) {}

    JSONValue toJSON() const;
    // Throws JobDecodingError.
    static Origin fromJSON(const JSONValue& value);

    friend bool operator==(const Origin&, const Origin&) = default;
};

}  // namespace marnow
