/*
 * Plays the server side of an SSTP call for tests. An SSTPTestTLSServer hands each accepted
 * connection to serve, which runs a Session on it for the length of the call. The Session reads
 * the HTTP request and answers it as Options say. It then loops over SSTP packets, answering
 * control messages and PPP frames for LCP, MS-CHAPv2, the crypto binding and IPCP, and acts out
 * the chosen after-step once IPCP is configured. Each step is recorded as a named event under
 * mutex_, and received IPv4 packets are kept too, so tests on other threads can read events(),
 * saw() and ipv4Received().
 */
#include "Testing/SSTPTestServer.hpp"

#include <arpa/inet.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

#include "TeskSupport/Crypto.hpp"
#include "TeskSupport/CryptoLegacy.hpp"

namespace tesk::testing {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kLCP = 0xC021, kCHAP = 0xC223, kIPCP = 0x8021, kIPv4 = 0x0021,
                        kCCP = 0x80FD, kIPv6CP = 0x8057;

// Writes the value big-endian, high byte first.
void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The length counts the four header bytes plus the payload, so a 5-byte payload gives 9.
Bytes controlPacket(std::uint8_t code, std::uint8_t id, const Bytes& payload) {
  Bytes out{code, id};
  put16(out, static_cast<std::uint16_t>(payload.size() + 4));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Always the full FF 03 address and control header and a two-byte protocol, with no compression,
// which matches what onLCP negotiates.
Bytes pppFrame(std::uint16_t protocol, const Bytes& payload) {
  Bytes out{0xFF, 0x03};
  put16(out, protocol);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The second byte is 0 for data. readPacket treats bit 0 of that byte as the control flag. The
// length includes the 4-byte header.
Bytes sstpData(const Bytes& payload) {
  Bytes out{0x10, 0x00};
  put16(out, static_cast<std::uint16_t>(payload.size() + 4));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Each attribute is a zero byte, its id and a length that counts its own 4 header bytes. For
// example, one statusInfo attribute with an 8-byte value makes a 16-byte body and a total length
// of 20.
Bytes sstpControl(std::uint16_t type, const std::vector<std::pair<std::uint8_t, Bytes>>& attrs) {
  Bytes body;
  put16(body, type);
  put16(body, static_cast<std::uint16_t>(attrs.size()));
  for (const auto& [id, value] : attrs) {
    body.push_back(0);
    body.push_back(id);
    put16(body, static_cast<std::uint16_t>(value.size() + 4));
    body.insert(body.end(), value.begin(), value.end());
  }
  Bytes out{0x10, 0x01};
  put16(out, static_cast<std::uint16_t>(body.size() + 4));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The Status Info attribute (id 2) that Call Abort and Call Disconnect carry: three reserved
// bytes, the id of the attribute it concerns (0: none), a 4-byte status, no value.
constexpr std::uint8_t kCryptoBindingAttribute = 3;
constexpr std::uint32_t kStatusNoError = 0, kStatusInvalidFrame = 7, kStatusNegotiationTimeout = 8;

std::pair<std::uint8_t, Bytes> statusInfo(std::uint8_t attribute, std::uint32_t status) {
  Bytes value{0, 0, 0, attribute};
  put16(value, static_cast<std::uint16_t>(status >> 16));
  put16(value, static_cast<std::uint16_t>(status));
  return {2, value};
}

// Text that inet_pton cannot parse leaves the four bytes at zero.
Bytes address(const std::string& text) {
  std::array<std::uint8_t, 4> a{};
  inet_pton(AF_INET, text.c_str(), a.data());
  return Bytes(a.begin(), a.end());
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// The server's own MS-CHAPv2 arithmetic (RFC 2759, RFC 3079), written apart from the client's.
struct ServerCrypto {
  // The password as UTF-16LE by the C library's converter, not by the client's own encoder;
  // nothing for text that is not UTF-8.
  static Bytes utf16le(const std::string& password) {
    const iconv_t converter = ::iconv_open("UTF-16LE", "UTF-8");
    if (converter == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open");
    std::string in = password;
    // UTF-16 never needs more than two bytes per UTF-8 input byte, so four per byte is enough for
    // a single iconv call to convert the whole password.
    Bytes out(4 * password.size());
    char* from = in.data();
    std::size_t fromLeft = in.size();
    char* to = reinterpret_cast<char*>(out.data());
    std::size_t toLeft = out.size();
    const bool whole = ::iconv(converter, &from, &fromLeft, &to, &toLeft) != std::size_t(-1);
    ::iconv_close(converter);
    if (!whole) return {};
    // Trims the unused tail, leaving only the converted bytes.
    out.resize(out.size() - toLeft);
    return out;
  }
  static Bytes sha1(const Bytes& data) {
    const auto d = crypto::sha1(data);
    return Bytes(d.begin(), d.end());
  }
  static Bytes md4(const Bytes& data) {
    const auto d = crypto::md4(data);
    return Bytes(d.begin(), d.end());
  }
  static Bytes des(const Bytes& seven, const Bytes& block) {
    std::uint64_t bits = 0;
    // The 56 key bits, read big-endian from the seven bytes, are spread over eight bytes of seven
    // bits each and shifted left by one, leaving each low bit zero. For example, key[0] is the top
    // seven bits of seven[0].
    for (int i = 0; i < 7; ++i) bits = bits << 8 | seven[i];
    std::array<std::uint8_t, 8> key{};
    for (int i = 0; i < 8; ++i)
      key[i] = static_cast<std::uint8_t>(((bits >> (49 - 7 * i)) & 0x7F) << 1);
    std::array<std::uint8_t, 8> in{}, out{};
    std::copy_n(block.begin(), 8, in.begin());
    crypto::desEncryptBlock(key, in, out);
    return Bytes(out.begin(), out.end());
  }
  static Bytes challengeHash(const Bytes& peer, const Bytes& authenticator,
                             const std::string& username) {
    const auto slash = username.rfind('\\');
    const std::string user = slash == std::string::npos ? username : username.substr(slash + 1);
    auto digest = sha1(join({peer, authenticator, text(user)}));
    // The challenge hash is the first 8 bytes of the SHA-1 digest.
    digest.resize(8);
    return digest;
  }
  static Bytes ntResponse(const Bytes& hash, const std::string& password) {
    Bytes padded = md4(utf16le(password));
    // The 16-byte MD4 hash is zero-padded to 21 bytes, giving three 7-byte DES keys. Each key
    // encrypts the 8-byte challenge hash, for a 24-byte response. A password that is not UTF-8
    // hashes as empty input.
    padded.resize(21, 0);
    return join({des(Bytes(padded.begin(), padded.begin() + 7), hash),
                 des(Bytes(padded.begin() + 7, padded.begin() + 14), hash),
                 des(Bytes(padded.begin() + 14, padded.begin() + 21), hash)});
  }
  static Bytes hashHash(const std::string& password) { return md4(md4(utf16le(password))); }
  static Bytes authenticatorResponse(const std::string& password, const Bytes& nt,
                                     const Bytes& hash) {
    const Bytes inner =
        sha1(join({hashHash(password), nt, text("Magic server to client signing constant")}));
    // The result is a 20-byte digest, which onCHAP sends as 40 uppercase hex digits.
    return sha1(join({inner, hash, text("Pad to make it do more than one iteration")}));
  }
  // The server's receive key (Magic2) followed by its send key (Magic3).
  static Bytes hlak(const std::string& password, const Bytes& nt) {
    // The master key is the first 16 bytes of this digest.
    Bytes master = sha1(join({hashHash(password), nt, text("This is the MPPE Master Key")}));
    master.resize(16);
    auto startKey = [&](std::string_view magic) {
      // Each start key is SHA-1 over the master key, 40 zero bytes, the magic text and 40 bytes of
      // 0xF2, cut to 16 bytes, so hlak returns 32 bytes.
      Bytes key = sha1(join({master, Bytes(40, 0x00), text(magic), Bytes(40, 0xF2)}));
      key.resize(16);
      return key;
    };
    return join({startKey("On the client side, this is the send key; on the server side, it is "
                          "the receive key."),
                 startKey("On the client side, this is the receive key; on the server side, it "
                          "is the send key.")});
  }
};

// The options of a Configure-Request, each with its type and length bytes; a broken option
// list ends the list there.
std::vector<Bytes> optionsOf(const Bytes& payload) {
  std::vector<Bytes> out;
  // The at + 2 test guards the read of the length byte. For example, 01 04 05 DC 02 yields one
  // option and stops at the trailing 02, whose length byte is missing.
  for (std::size_t at = 0; at + 2 <= payload.size();) {
    const std::size_t length = payload[at + 1];
    // A length below 2 would never move past its own header, and one past the end would overrun
    // the payload.
    if (length < 2 || at + length > payload.size()) break;
    out.emplace_back(payload.begin() + static_cast<std::ptrdiff_t>(at),
                     payload.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return out;
}

std::string upperHex(const Bytes& bytes) {
  std::string out = crypto::hexLower(bytes);
  // Turns the lowercase hex into uppercase, the form the S= proof is sent in.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Per-connection state, held by reference to the server, connection and options, so it must not
// outlive them. nonce goes out in Connect Ack and must come back in the crypto binding. challenge
// is the MS-CHAPv2 challenge. hlak is set only after a successful authentication and gates the
// binding check.
struct SSTPTestServer::Session {
  Session(SSTPTestServer& s, SSTPTestTLSConnection& connection, const Options& options)
      : server(s), c(connection), o(options) {}

  SSTPTestServer& server;
  SSTPTestTLSConnection& c;
  const Options& o;
  Bytes nonce = crypto::randomBytes(32);
  Bytes challenge = crypto::randomBytes(16);
  std::optional<Bytes> hlak;
  bool lcpOursAcked = false, lcpTheirsAcked = false, challengeSent = false;
  bool ipcpOursAcked = false, ipcpTheirsAcked = false, configured = false;

  bool send(const Bytes& bytes) { return c.write(bytes); }
  bool sendPPP(std::uint16_t protocol, const Bytes& packet) {
    return send(sstpData(pppFrame(protocol, packet)));
  }

  // One SSTP packet, or none when the client is gone.
  std::optional<Bytes> readPacket() {
    // Ten seconds without the header or the body ends the packet loop.
    auto header = c.readExactly(4, std::chrono::seconds(10));
    if (!header) return std::nullopt;
    // The length is 12 bits: the low nibble of byte 2 followed by byte 3, so 0x00 0x30 gives 48. A
    // length under 4 could not hold its own header.
    const std::size_t length = ((*header)[2] & 0x0F) << 8 | (*header)[3];
    if (length < 4) return std::nullopt;
    auto rest = c.readExactly(length - 4, std::chrono::seconds(10));
    if (!rest) return std::nullopt;
    header->insert(header->end(), rest->begin(), rest->end());
    return header;
  }

  Bytes lcpRequest(Authentication authentication) {
    Bytes options;
    // The MRU and magic-number options are offered only when Options set them.
    if (o.mru)
      options.insert(options.end(), {0x01, 0x04, static_cast<std::uint8_t>(*o.mru >> 8),
                                     static_cast<std::uint8_t>(*o.mru)});
    if (o.magicNumber) options.insert(options.end(), {0x05, 0x06, 0x12, 0x34, 0x56, 0x78});
    switch (authentication) {
      case Authentication::mschapv2:
        options.insert(options.end(), {0x03, 0x05, 0xC2, 0x23, 0x81});
        break;
      case Authentication::pap:
        options.insert(options.end(), {0x03, 0x04, 0xC0, 0x23});
        break;
      case Authentication::eap:
        options.insert(options.end(), {0x03, 0x04, 0xC2, 0x27});
        break;
      case Authentication::chapMD5:
        options.insert(options.end(), {0x03, 0x05, 0xC2, 0x23, 0x05});
        break;
    }
    return controlPacket(1, 0x41, options);
  }

  void maybeChallenge() {
    // The challenge goes out once, after both directions of LCP are acked in either order. Every
    // LCP packet ends here, so whichever ack comes last sends it.
    if (!lcpOursAcked || !lcpTheirsAcked || challengeSent) return;
    challengeSent = true;
    // The challenge packet holds the value size 16, then the 16-byte challenge, then the server
    // name.
    Bytes payload{16};
    payload.insert(payload.end(), challenge.begin(), challenge.end());
    payload.insert(payload.end(), {'s', 'r', 'v'});
    sendPPP(kCHAP, controlPacket(1, 0x21, payload));
    server.record("challenge");
  }

  void onLCP(const Bytes& p) {
    const std::uint8_t code = p[0], id = p[1];
    const Bytes payload(p.begin() + 4, p.end());
    if (code == 1) {
      // MRU, ACCM (meaningless over SSTP, so harmless) and the magic number are taken; anything
      // else, protocol-field and address-and-control-field compression included, is rejected,
      // so every frame keeps its full FF 03 header and two-byte protocol.
      Bytes rejects;
      // Only option types 1, 2 and 5 are accepted; every other option is copied whole into the
      // reject list.
      for (const auto& option : optionsOf(payload))
        if (option[0] != 0x01 && option[0] != 0x02 && option[0] != 0x05)
          rejects.insert(rejects.end(), option.begin(), option.end());
      // When anything is rejected the request is not acked, so lcpTheirsAcked waits for the
      // client's next request.
      if (!rejects.empty()) {
        sendPPP(kLCP, controlPacket(4, id, rejects));
        return;
      }
      sendPPP(kLCP, controlPacket(2, id, payload));
      lcpTheirsAcked = true;
    } else if (code == 2) {
      lcpOursAcked = true;
      server.record("lcp-configured");
    } else if (code == 3 && payload == Bytes{0x03, 0x05, 0xC2, 0x23, 0x81}) {
      sendPPP(kLCP, lcpRequest(Authentication::mschapv2));  // takes the suggestion
      return;
    } else if (code == 9 && payload.size() >= 4) {
      Bytes reply{0x9A, 0xBC, 0xDE, 0xF0};
      reply.insert(reply.end(), payload.begin() + 4, payload.end());
      sendPPP(kLCP, controlPacket(10, id, reply));
      return;
    } else if (code == 6) {
      server.record("terminate-ack");
    } else if (code == 10) {
      server.record("lcp-echo-reply");
    }
    maybeChallenge();
  }

  void onCHAP(const Bytes& p) {
    // Only a Response of at least 54 bytes is handled. Its layout is the value size at 4, the peer
    // challenge at 5–20, eight reserved bytes, the NT-Response at 29–52, a flag at 53 and the name
    // from 54 on.
    if (p[0] != 2 || p.size() < 4 + 50) return;
    const Bytes peer(p.begin() + 5, p.begin() + 21);
    const Bytes nt(p.begin() + 29, p.begin() + 53);
    const std::string name(p.begin() + 54, p.end());
    const Bytes hash = ServerCrypto::challengeHash(peer, challenge, o.username);
    // Validity needs both the user name and the NT-Response, checked against values computed from
    // the server's own username and password.
    const bool valid = name == o.username && nt == ServerCrypto::ntResponse(hash, o.password);
    server.record(valid ? "nt-response:valid" : "nt-response:invalid");
    // Failure is sent both for a bad response and when Options ask for failure. In both cases hlak
    // stays unset, so a later Call Connected is refused.
    if (!valid || o.success == Success::failure) {
      sendPPP(kCHAP, controlPacket(4, p[1], text("E=691 R=0 C=00 V=3 M=denied")));
      return;
    }
    Bytes proof = ServerCrypto::authenticatorResponse(o.password, nt, hash);
    // wrongProof still sends Success, but with the last bit of the proof flipped.
    if (o.success == Success::wrongProof) proof.back() ^= 1;
    sendPPP(kCHAP, controlPacket(3, p[1], text("S=" + upperHex(proof) + " M=welcome")));
    hlak = ServerCrypto::hlak(o.password, nt);
  }

  bool onCallConnected(const Bytes& packet) {
    bool valid = false;
    // The check needs keys from a successful authentication, a packet of exactly 112 bytes, the
    // binding attribute id at byte 9 and 2 at byte 15. The nonce then sits at 16–47, the
    // certificate hash at 48–79 and the MAC at 80–111.
    if (hlak && packet.size() == 112 && packet[9] == 3 && packet[15] == 0x02) {
      // With relayCertificate, the hash is taken from the relay_ certificate set, not the one
      // handed to the TLS server.
      const std::string pem =
          o.relayCertificate ? server.relay_.serverCertPEM : server.certificates_.serverCertPEM;
      const auto der = SSTPTestTLSServer::derOf(pem);
      const auto certHash = crypto::sha256(der);
      Bytes zeroed = packet;
      // The MAC covers the whole packet with its own 32 MAC bytes set to zero.
      std::fill(zeroed.begin() + 80, zeroed.end(), 0);
      // The CMK is an HMAC-SHA256 keyed with the 32-byte hlak over the label and three fixed
      // bytes.
      const auto cmk = crypto::hmacSha256(
          *hlak, join({text("SSTP inner method derived CMK"), Bytes{0x20, 0x00, 0x01}}));
      const auto mac = crypto::hmacSha256(cmk, zeroed);
      // The nonce, the certificate hash and the MAC must all match for the binding to count as
      // valid.
      valid = Bytes(packet.begin() + 16, packet.begin() + 48) == nonce &&
              std::equal(certHash.begin(), certHash.end(), packet.begin() + 48) &&
              std::equal(mac.begin(), mac.end(), packet.begin() + 80);
    }
    server.record(valid ? "binding:valid" : "binding:invalid");
    if (!valid) {
      // Call Abort naming the attribute it refused.
      send(sstpControl(5, {statusInfo(kCryptoBindingAttribute, kStatusInvalidFrame)}));
      return false;
    }
    // The server's own IPCP request: its address only.
    sendPPP(kIPCP, controlPacket(1, 0x61, join({Bytes{0x03, 0x06}, address(o.serverAddress)})));
    return true;
  }

  void onIPCP(const Bytes& p) {
    const std::uint8_t code = p[0], id = p[1];
    const Bytes payload(p.begin() + 4, p.end());
    if (code == 1) {
      // As RFC 1661 answers a Configure-Request: options it does not know (or, with one DNS
      // server, the secondary DNS) are rejected first; known options with other values are
      // Nak'ed with the server's; otherwise the request is acknowledged.
      const Bytes ownAddress = address(o.clientAddress);
      // Known option types map to the values the server insists on: the client address, the first
      // DNS, and the second DNS only when two are configured. Any other type gets nullopt and is
      // rejected.
      auto valueFor = [&](std::uint8_t type) -> std::optional<Bytes> {
        if (type == 0x03) return ownAddress;
        if (type == 0x81) return address(o.dns[0]);
        if (type == 0x83 && o.dns.size() > 1) return address(o.dns[1]);
        return std::nullopt;
      };
      Bytes rejects, naks;
      for (const auto& option : optionsOf(payload)) {
        const auto value = valueFor(option[0]);
        if (!value) {
          rejects.insert(rejects.end(), option.begin(), option.end());
        } else if (Bytes(option.begin() + 2, option.end()) != *value) {
          naks.insert(naks.end(), {option[0], 6});
          naks.insert(naks.end(), value->begin(), value->end());
        }
      }
      // Rejects take precedence over Naks, and an Ack is sent only when neither list has entries.
      if (!rejects.empty()) {
        sendPPP(kIPCP, controlPacket(4, id, rejects));
      } else if (!naks.empty()) {
        sendPPP(kIPCP, controlPacket(3, id, naks));
      } else {
        sendPPP(kIPCP, controlPacket(2, id, payload));
        ipcpTheirsAcked = true;
      }
    } else if (code == 2) {
      ipcpOursAcked = true;
    }
    // This block runs once, when both IPCP directions have been acked in either order.
    if (ipcpOursAcked && ipcpTheirsAcked && !configured) {
      configured = true;
      server.record("ipcp-configured");
      // The client's answers to these two echo requests are recorded as sstp-echo-response and
      // lcp-echo-reply.
      if (o.sendEchoes) {
        send(sstpControl(8, {}));
        sendPPP(kLCP, controlPacket(9, 0x51, Bytes{0x12, 0x34, 0x56, 0x78, 'e', 'c', 'h', 'o'}));
      }
      // brokenPPPFrame is also sent earlier, by run() at Connect Request, with no LCP request
      // after it.
      act(o.after);
    }
  }

  void act(Act what) {
    switch (what) {
      case Act::nothing:
        break;
      case Act::callDisconnect:
        send(sstpControl(6, {statusInfo(0, kStatusNoError)}));
        break;
      case Act::lcpTerminate:
        sendPPP(kLCP, controlPacket(5, 0x55, text("bye")));
        break;
      case Act::lcpConfigureRequest:
        sendPPP(kLCP, lcpRequest(Authentication::mschapv2));
        break;
      case Act::ipcpConfigureRequest:
        sendPPP(kIPCP, controlPacket(1, 0x62, join({Bytes{0x03, 0x06}, address(o.serverAddress)})));
        break;
      case Act::ccpConfigureRequest:
        sendPPP(kCCP, controlPacket(1, 1, Bytes{0x12, 0x06, 0, 0, 0, 0x40}));
        break;
      case Act::ipv6cpConfigureRequest:
        sendPPP(kIPv6CP, controlPacket(1, 1, Bytes{0x01, 0x0A, 1, 2, 3, 4, 5, 6, 7, 8}));
        break;
      case Act::badSSTPHeader:
        // The first byte is 0x20, while every other packet here starts with 0x10.
        send(Bytes{0x20, 0x00, 0x00, 0x08, 1, 2, 3, 4});
        break;
      case Act::brokenPPPFrame:
        // A data packet whose PPP frame ends after a single protocol byte.
        send(sstpData(Bytes{0xFF, 0x03, 0x00}));
        break;
      case Act::tlsClose:
        c.close();
        break;
      case Act::tcpDrop:
        c.dropTCP();
        break;
      case Act::callAbort:
        send(sstpControl(5, {statusInfo(0, kStatusNegotiationTimeout)}));
        break;
    }
  }

  void onIPv4(const Bytes& packet) {
    {
      // Every IPv4 packet is stored before any reply, whether or not it is an echo request.
      std::lock_guard lock(server.mutex_);
      server.ipv4_.push_back(packet);
    }
    // With a 20-byte IP header, byte 9 is the IP protocol and byte 20 the ICMP type. Only ICMP
    // echo requests get a reply.
    if (packet.size() < 28 || packet[9] != 1 || packet[20] != 8) return;
    Bytes reply = packet;
    // Swaps the source and destination addresses.
    std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
    reply[20] = 0;  // echo reply
    // Computes a ones'-complement checksum: zero the field, sum big-endian 16-bit words, pad an
    // odd last byte, fold the carries and invert. For example, a sum of 0x1FFFE folds to 0xFFFF
    // and stores 0x0000.
    auto checksum = [](Bytes& b, std::size_t from, std::size_t to, std::size_t at) {
      b[at] = b[at + 1] = 0;
      std::uint32_t sum = 0;
      for (std::size_t i = from; i + 1 < to; i += 2) sum += (b[i] << 8) | b[i + 1];
      if ((to - from) % 2) sum += b[to - 1] << 8;
      while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
      b[at] = static_cast<std::uint8_t>(~sum >> 8);
      b[at + 1] = static_cast<std::uint8_t>(~sum);
    };
    const std::size_t ihl = (reply[0] & 0x0F) * 4u;
    // The ICMP checksum, at ihl + 2, covers the ICMP bytes. The IP header checksum, at byte 10,
    // covers the header alone.
    checksum(reply, ihl, reply.size(), ihl + 2);
    checksum(reply, 0, ihl, 10);
    server.record("icmp-echo");
    sendPPP(kIPv4, Bytes(reply.begin(), reply.end()));
  }

  void run() {
    // The HTTPS request: read to the blank line.
    Bytes request;
    // Reading stops at the first blank line. A connection that closes before it records closed.
    while (request.size() < 4 || !std::equal(request.end() - 4, request.end(), "\r\n\r\n")) {
      auto chunk = c.read(1);
      if (!chunk) return server.record("closed");
      request.insert(request.end(), chunk->begin(), chunk->end());
    }
    // Any other request line ends the session with no reply and no closed event.
    if (std::string(request.begin(), request.begin() + 17) != "SSTP_DUPLEX_POST ") return;
    server.record("http");
    if (o.silentAfterRequest) {
      while (!c.stopping() && !c.clientClosed()) (void)c.read(1, std::chrono::milliseconds(50));
      return server.record("closed");
    }
    switch (o.reply) {
      case Reply::ok:
        send(text(
            "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\nServer: test\r\n\r\n"));
        break;
      case Reply::forbidden:
        send(text("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
        break;
      case Reply::oversizedHeaders:
        // These headers never end with a blank line and run past 17000 bytes.
        send(text("HTTP/1.1 200 OK\r\nX-Filler: " + std::string(17000, 'a')));
        break;
    }
    while (auto packet = readPacket()) {
      const Bytes& p = *packet;
      // Bit 0 of the second byte marks a control packet, whose message type sits in bytes 4–5.
      if (p[1] & 0x01) {
        const std::uint16_t type = static_cast<std::uint16_t>(p[4] << 8 | p[5]);
        if (type == 1) {
          server.record("connect-request");
          if (o.after == Act::brokenPPPFrame) {
            // Connect Ack carries attribute 4 with the hash bitmask and the 32-byte nonce, which
            // the binding must later return.
            send(sstpControl(2, {{4, join({Bytes{0, 0, 0, o.hashBitmask}, nonce})}}));
            act(Act::brokenPPPFrame);
            continue;
          }
          send(sstpControl(2, {{4, join({Bytes{0, 0, 0, o.hashBitmask}, nonce})}}));
          sendPPP(kLCP, lcpRequest(o.authentication));
        } else if (type == 4) {
          // A refused binding has already sent Call Abort. The loop then stops and closed is
          // recorded.
          if (!onCallConnected(p)) break;
        } else if (type == 8) {
          // Answers an Echo Request with an Echo Response.
          send(sstpControl(9, {}));
        } else if (type == 9) {
          server.record("sstp-echo-response");
        }
        continue;
      }
      const Bytes frame(p.begin() + 4, p.end());
      // The FF 03 header bytes are not checked. Only frames too short to hold them and the
      // protocol are skipped.
      if (frame.size() < 4) continue;
      const std::uint16_t protocol = static_cast<std::uint16_t>(frame[2] << 8 | frame[3]);
      const Bytes payload(frame.begin() + 4, frame.end());
      if (protocol == kIPv4) {
        onIPv4(payload);
        continue;
      }
      // Control packets shorter than the code, id and length header are dropped before the
      // handlers index into them.
      if (payload.size() < 4) continue;
      if (protocol == kLCP) onLCP(payload);
      if (protocol == kCHAP) onCHAP(payload);
      if (protocol == kIPCP) onIPCP(payload);
    }
    server.record("closed");
  }
};

// Both certificate sets are made from the same names, but only certificates_ is given to the TLS
// server.
SSTPTestServer::SSTPTestServer(Options options)
    : options_(std::move(options)),
      certificates_(TestCertificates::make(options_.certificateNames)),
      relay_(TestCertificates::make(options_.certificateNames)) {
  SSTPTestTLSServer::Options tls;
  tls.certificatePEM = certificates_.serverCertPEM;
  tls.keyPEM = certificates_.serverKeyPEM;
  tls.listenAddress = options_.listenAddress;
  // The handler captures this, so every connection runs serve with this server's options and event
  // log.
  server_ = std::make_unique<SSTPTestTLSServer>(
      tls, [this](SSTPTestTLSConnection& connection) { serve(connection); });
}

SSTPTestServer::~SSTPTestServer() {
  // Resetting here, in the body, destroys the TLS server before any other member.
  server_.reset();
}

std::uint16_t SSTPTestServer::port() const {
  return server_->port();
}

void SSTPTestServer::serve(SSTPTestTLSConnection& connection) {
  // The session lives only for this call, on whichever thread the TLS server calls serve from.
  Session session{*this, connection, options_};
  session.run();
}

void SSTPTestServer::record(const std::string& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

// Returns a copy taken under the lock, so tests can read while sessions keep recording.
std::vector<std::string> SSTPTestServer::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::vector<std::uint8_t>> SSTPTestServer::ipv4Received() const {
  std::lock_guard lock(mutex_);
  return ipv4_;
}

// Matches whole event names exactly, so "binding" alone finds neither binding:valid nor
// binding:invalid.
bool SSTPTestServer::saw(const std::string& event) const {
  const auto all = events();
  return std::find(all.begin(), all.end(), event) != all.end();
}

}  // namespace tesk::testing
