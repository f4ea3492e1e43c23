#pragma once
// Random identifiers.

#include <optional>
#include <string>

namespace zarnic::util {

// A fresh random version 4 UUID in canonical hyphenated lower-case form
// ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"), from OpenSSL's CSPRNG; nullopt
// only when the generator fails. Thread-safe.
std::optional<std::string> random_uuid_v4();

}  // namespace zarnic::util
