// This client's platform tag, as sent to the service and written into the device id.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace tesk {

// The application uses `macOS` (raw text "macos").
enum class AppleClientPlatform { ios, macOS };

// Exact match of "ios" or "macos", else none.
std::optional<AppleClientPlatform> appleClientPlatformFromRawValue(std::string_view raw);
std::string_view rawValue(AppleClientPlatform platform);
// The raw text followed by ":".
std::string devicePrefix(AppleClientPlatform platform);
// The device-id rule: starts with the prefix, has something after it, at most 128 UTF-8 bytes.
bool accepts(AppleClientPlatform platform, std::string_view deviceID);

std::ostream& operator<<(std::ostream& os, AppleClientPlatform platform);

}  // namespace tesk
