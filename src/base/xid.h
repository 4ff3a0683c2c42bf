// Globally unique 12-byte ids shown as 20 lower-case base32hex characters: a 4-byte Unix time in
// seconds, 5 random bytes fixed per process, and a 3-byte counter that starts at a random value.
// Ids made later in one process sort after earlier ones within the same second.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace nerra {

// "9m4e2mr0ui3e8a215n4g"-style text of a new id.
std::string NewXid();

// The raw 12 bytes of a new id, and their text form.
std::array<uint8_t, 12> NewXidBytes();
std::string XidString(const std::array<uint8_t, 12>& id);

}  // namespace nerra
