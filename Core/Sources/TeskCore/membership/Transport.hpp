// The transport shown to the user, with the text that says why it cannot be used.
#pragma once

#include <iosfwd>
#include <optional>
#include <string_view>
#include <vector>

namespace tesk {

enum class Transport { ov, sstp };

// Exact match of "OV" or "SSTP", else none.
std::optional<Transport> transportFromRawValue(std::string_view raw);
std::string_view rawValue(Transport transport);
// The transports offered for choice: `ov` only.
const std::vector<Transport>& transportChoices();
std::string_view unavailableReason(Transport transport);

std::ostream& operator<<(std::ostream& os, Transport transport);

}  // namespace tesk
