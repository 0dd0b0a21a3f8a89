/*
 * Tests how the network operator catalog maps a server endpoint to an operator name. A bare
 * address or an address with one decimal port from 1 to 65535 finds its table entry. Every other
 * form here, such as port 0, a named port, a bracketed IPv6 address, a host name or a leading
 * space, yields the unregistered name. A second test checks that MemberServer's
 * networkOperatorName and the catalog agree for every entry of the configured table.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "TeskCore/membership/MemberServer.hpp"
#include "TeskCore/membership/OVNetworkOperatorCatalog.hpp"

namespace tesk {
namespace {

// The IPv6 key contains colons, so the lookup still has to find it as a whole key, as the case
// list below expects.
const OVNetworkOperatorCatalog::Table kTable{
    {"192.0.2.10", "예시브로드밴드"},
    {"203.0.113.7", "예시기술"},
    {"2001:db8::1", "예시기술"},  // a whole-key entry with colons
};

TEST(OVNetworkOperatorCatalogTest, LookupRules) {
  const std::pair<const char*, std::string_view> cases[] = {
      {"192.0.2.10", "예시브로드밴드"},
      {"192.0.2.10:443", "예시브로드밴드"},
      {"192.0.2.10:1", "예시브로드밴드"},
      {"192.0.2.10:65535", "예시브로드밴드"},
      {"203.0.113.7:1194", "예시기술"},
      {"192.0.2.10:0", "통신사 미등록"},
      {"192.0.2.10:65536", "통신사 미등록"},
      {"192.0.2.10:", "통신사 미등록"},
      {"192.0.2.10:https", "통신사 미등록"},
      {"192.0.2.10:44a", "통신사 미등록"},
      {"192.0.2.10:443:443", "통신사 미등록"},
      {"2001:db8::1", "예시기술"},  // known as a whole
      {"[2001:db8::1]:443", "통신사 미등록"},
      {"vpn.example.com", "통신사 미등록"},
      {" 192.0.2.10", "통신사 미등록"},
      {"192.0.2.100", "통신사 미등록"},
      {"", "통신사 미등록"},
  };
  for (const auto& [endpoint, name] : cases) {
    EXPECT_EQ(OVNetworkOperatorCatalog::name(endpoint, kTable), name) << endpoint;
  }
  EXPECT_EQ(OVNetworkOperatorCatalog::unregistered, "통신사 미등록");
}

TEST(OVNetworkOperatorCatalogTest, ConfiguredTableDrivesTheServerList) {
  const auto& table = OVNetworkOperatorCatalog::configuredTable();
  ASSERT_FALSE(table.empty());
  for (const auto& [address, name] : table) {
    // Each configured address with port 443 appended must map to the same name as the bare
    // address.
    const MemberServer server{"s", "S", "KR", address + ":443", std::nullopt, std::nullopt};
    EXPECT_EQ(server.networkOperatorName(), name);
    EXPECT_EQ(OVNetworkOperatorCatalog::name(address), name);
  }
  // With the default settings: four addresses of one operator and one of the other.
  std::map<std::string, int> perOperator;
  for (const auto& entry : table) ++perOperator[entry.second];
  // These counts are checked only when the configured table has its default shape: two operators,
  // one of them the broadband one.
  if (perOperator.size() == 2 && perOperator.count("예시브로드밴드") == 1) {
    EXPECT_EQ(perOperator["예시브로드밴드"], 4);
    EXPECT_EQ(perOperator["예시기술"], 1);
  }
  // A host name that matches no table address falls back to the unregistered name.
  EXPECT_EQ((MemberServer{"s", "S", "KR", "unknown.invalid", std::nullopt, std::nullopt})
                .networkOperatorName(),
            "통신사 미등록");
}

}  // namespace
}  // namespace tesk
