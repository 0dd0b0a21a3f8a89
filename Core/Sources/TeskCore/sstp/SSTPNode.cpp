/*
 * Validates a server's identity when it is built: the id character rule here, and the host rules
 * by building throwaway SSTP HTTPS requests whose results are discarded.
 */
#include "TeskCore/sstp/SSTPNode.hpp"

#include <ostream>

#include "TeskCore/sstp/SSTPAdmissionError.hpp"
#include "TeskCore/sstp/SSTPHTTPSRequest.hpp"

namespace tesk {

namespace {

bool validID(const std::string& id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

SSTPNode::SSTPNode(std::string id, std::string host, std::uint16_t port,
                   std::optional<std::string> catalogEndpoint,
                   std::optional<std::uint16_t> catalogPort)
    : id_(std::move(id)),
      host_(std::move(host)),
      catalogEndpoint_(catalogEndpoint ? std::move(*catalogEndpoint) : host_),
      port_(port),
      catalogPort_(catalogPort) {
  if (!validID(id_)) throw SSTPAdmissionError(SSTPAdmissionError::unsupportedNode);
  // Only a given catalog port is checked for 0; `port` is not checked here.
  if (catalogPort_ && *catalogPort_ == 0)
    throw SSTPAdmissionError(SSTPAdmissionError::unsupportedNode);
  // The request builder is the host rule: a name it cannot carry is no SSTP server name.
  (void)SSTPHTTPSRequest::make(host_, port_);
  (void)SSTPHTTPSRequest::make(catalogEndpoint_, port_);
}

std::ostream& operator<<(std::ostream& os, const SSTPNode& node) {
  // The catalog endpoint and catalog port are left out.
  return os << "SSTPNode(id: " << node.id() << ", host: " << node.host()
            << ", port: " << node.port() << ")";
}

}  // namespace tesk
