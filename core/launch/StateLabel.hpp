// StateLabel: the rule a job label must pass before any runtime-state path is
// built from it (state/<label>.json, state/spawn/<label>.json): 1 to 200
// bytes, no leading dot, no two dots in a row, and only A-Z, a-z, 0-9, dot,
// underscore and hyphen. So a label can never name a folder, climb out of one
// or hide a file.
//
// The rule itself belongs to the state store; the launcher, the exec shim and
// the spawn record check labels with it and throw the store's error.
//
// Pure; thread-safe.
#pragma once

#include "core/state/StateStoreResults.hpp"

namespace marnow {

// A label that the state files refuse; label() is the label as given and
// what() reads invalidLabel("<label>").
using InvalidLabelError = StateStoreError;

}  // namespace marnow
