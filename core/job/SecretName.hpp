// Whether an environment variable's name marks it as holding a secret: its
// upper-cased form (full Unicode case mapping) contains SECRET, TOKEN,
// PASSWORD, PASSWD, CREDENTIAL, APIKEY, API_KEY or PRIVATE_KEY and does not
// end with _FILE, _PATH or _DIR. Job validation and the property-list
// importer judge names by this one rule. Pure; thread-safe.
#pragma once

#include <string_view>

namespace marnow {

bool isSecretVariableName(std::string_view name);

}  // namespace marnow
