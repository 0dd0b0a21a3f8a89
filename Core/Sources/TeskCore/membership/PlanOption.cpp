/*
 * Defines a plan's list identity and the fixed table of approved plans, built once on first use.
 * For example, the first entry prints as "PlanOption(1-1, 10000 KRW, 58 CNY)".
 */
#include "TeskCore/membership/PlanOption.hpp"

#include <ostream>

namespace tesk {

std::string PlanOption::id() const {
  // The id is devices then months, so plans with the same shape but other prices share an id.
  return std::to_string(devices) + "-" + std::to_string(months);
}

const std::vector<PlanOption>& PlanOption::approved() {
  static const std::vector<PlanOption> plans{
      {1, 1, 10000, 58},  {1, 3, 27000, 156}, {1, 6, 51000, 300},  {1, 12, 96000, 576},
      {2, 1, 14000, 78},  {2, 3, 39000, 210}, {2, 6, 72000, 390},  {2, 12, 120000, 696},
      {3, 1, 18000, 98},  {3, 3, 51000, 264}, {3, 6, 93000, 480},  {3, 12, 144000, 816},
      {4, 1, 22000, 118}, {4, 3, 63000, 318}, {4, 6, 114000, 570}, {4, 12, 168000, 936},
      {5, 1, 26000, 138}, {5, 3, 75000, 372}, {5, 6, 135000, 660}, {5, 12, 192000, 1056},
  };
  return plans;
}

std::ostream& operator<<(std::ostream& os, const PlanOption& plan) {
  return os << "PlanOption(" << plan.id() << ", " << plan.krw << " KRW, " << plan.cny << " CNY)";
}

}  // namespace tesk
