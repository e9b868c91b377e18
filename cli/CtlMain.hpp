// ctlMain: the one entry of the control-tool library. Parses the arguments
// (without the program name), runs the command with a CtlRunner and turns
// every outcome into one exit status and at most one failure report. Never
// throws.
//
// The support directory is --support-dir when given, else
// <home>/Library/Application Support/<support folder name>.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/CtlEnvironment.hpp"

namespace marnow {

std::int32_t ctlMain(const std::vector<std::string>& arguments, const CtlEnvironment& env);

}  // namespace marnow
