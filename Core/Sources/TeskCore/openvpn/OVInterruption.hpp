// Why a connected tunnel went down, as the application classifies it.
#pragma once

#include <iosfwd>

namespace tesk {

// `blocked` covers everything that is not recognised (foreign or unknown stop reasons); the
// application never recovers from it on its own.
enum class OVInterruption { transientTransport, networkChanged, sleepTransportLoss, blocked };

const char* name(OVInterruption interruption) noexcept;
std::ostream& operator<<(std::ostream& os, OVInterruption interruption);

}  // namespace tesk
