// How long an Engine test waits for an event before it gives up and says what it waited for.
#pragma once

#include <chrono>

namespace ovpn::testing {

// Far above any delay a passing run sees, also with every CPU kept busy by others (a wait that
// passes ends at its event, not at the bound), and well below ctest's per-test time-out of the
// Engine tests (180 s, the integration tests' too), so that a wait that fails reports what it
// waited for before ctest stops the test.
inline constexpr std::chrono::seconds kPatience{60};

}  // namespace ovpn::testing
