// Recognises a UUID written in its standard text form, as attempt identifiers are.
#pragma once

#include <string_view>

namespace tesk {

// True for exactly 36 characters: groups of 8, 4, 4, 4 and 12 hexadecimal digits of either
// case, joined by hyphens. No braces, no "urn:uuid:" prefix, no surrounding space.
bool parsesAsUUID(std::string_view text) noexcept;

}  // namespace tesk
