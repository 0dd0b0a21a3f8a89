#pragma once
// The tabs of the signed-in window, in their order.

#include <array>
#include <optional>
#include <string_view>

namespace tesk {

enum class MacTab { home, alerts, account, payment };

inline constexpr std::array<MacTab, 4> allMacTabs{MacTab::home, MacTab::alerts, MacTab::account,
                                                  MacTab::payment};

// The raw value: "home", "alerts", "account", "payment".
constexpr std::string_view rawValue(MacTab tab) {
  switch (tab) {
    case MacTab::home:
      return "home";
    case MacTab::alerts:
      return "alerts";
    case MacTab::account:
      return "account";
    case MacTab::payment:
      return "payment";
  }
  return "home";
}

constexpr std::optional<MacTab> macTabFromRaw(std::string_view raw) {
  for (auto tab : allMacTabs) {
    if (rawValue(tab) == raw) return tab;
  }
  return std::nullopt;
}

}  // namespace tesk
