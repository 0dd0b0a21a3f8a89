// One plan offer of the plan panel, and the fixed list of approved plans.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace tesk {

struct PlanOption {
  std::int64_t devices = 0;  // devices allowed
  std::int64_t months = 0;   // length
  std::int64_t krw = 0;      // price in won
  std::int64_t cny = 0;      // price in yuan

  // Identity for lists: devices "-" months, e.g. "3-12".
  std::string id() const;

  // The 20 plans: 1 to 5 devices, each for 1, 3, 6 and 12 months.
  static const std::vector<PlanOption>& approved();

  friend bool operator==(const PlanOption&, const PlanOption&) = default;
  friend std::ostream& operator<<(std::ostream& os, const PlanOption& plan);
};

}  // namespace tesk
