/*
 * Serializes the client's key method 2 message and parses the server's: a 4-byte zero, method byte
 * 2, the randoms, then four length-prefixed strings, each ending in a NUL. decode reports
 * Incomplete whenever the reader runs out, so a caller can retry with more bytes. It reports
 * Malformed only for content that no further bytes could fix.
 */
#include "ovpn/KeyMethod2.hpp"

#include <stdexcept>

namespace ovpn {
namespace {

// Upper bound on a received string's length prefix, NUL included; a larger prefix is Malformed
// rather than a wait for up to 64 KiB.
constexpr std::size_t kMaxString = 4096;

void writeString(ByteWriter& w, const std::string& s) {
  // The prefix counts the NUL, so strings of 65535 bytes or more cannot be encoded; "abc" is
  // written as 00 04, 'a' 'b' 'c', 00.
  if (s.size() + 1 > 0xffff) throw std::length_error("key method 2 string too long");
  w.u16(static_cast<std::uint16_t>(s.size() + 1));
  w.text(s);
  w.u8(0);
}

// A u16-length string with its NUL; a zero length stands for an absent string.
bool readString(ByteReader& r, std::string& s, bool& malformed) {
  // A short read returns false with malformed untouched, which decode reports as Incomplete.
  std::size_t len = r.u16();
  if (!r.ok()) return false;
  if (len == 0) {
    s.clear();
    return true;
  }
  if (len > kMaxString) {
    malformed = true;
    return false;
  }
  ByteView v = r.take(len);
  if (!r.ok()) return false;
  // A prefix of n needs a NUL at index n-1 and none in the first n-1 bytes.
  if (v[len - 1] != 0) {
    malformed = true;
    return false;
  }
  s.assign(reinterpret_cast<const char*>(v.data()), len - 1);
  if (s.find('\0') != std::string::npos) {
    malformed = true;
    return false;
  }
  return true;
}

}  // namespace

std::string keyMethod2Options() {
  return "V4,dev-type tun,link-mtu 1543,tun-mtu 1500,proto TCPv4_CLIENT,auth SHA1,keysize 128,"
         "key-method 2,tls-client";
}

Bytes KeyMethod2Client::encode() const {
  if (preMaster.size() != 48 || random1.size() != 32 || random2.size() != 32) {
    throw std::invalid_argument("key method 2 randoms have the wrong size");
  }
  Bytes out;
  ByteWriter w(out);
  // Four zero bytes and then method 2, the same header decode checks on the server's reply.
  w.u32(0);
  w.u8(2);
  w.bytes(preMaster);
  w.bytes(random1);
  w.bytes(random2);
  writeString(w, options);
  writeString(w, user);
  writeString(w, password);
  writeString(w, peerInfo);
  return out;
}

std::optional<KeyMethod2Server> KeyMethod2Server::decode(ByteView data, std::size_t& consumed,
                                                         Parse& why) {
  ByteReader r(data);
  bool malformed = false;
  KeyMethod2Server m;
  // Starting as Incomplete makes every early return on a short read say that more bytes may help.
  why = Parse::Incomplete;
  std::uint32_t zero = r.u32();
  std::uint8_t method = r.u8();
  if (!r.ok()) return std::nullopt;
  if (zero != 0 || method != 2) {
    why = Parse::Malformed;
    return std::nullopt;
  }
  ByteView r1 = r.take(32);
  ByteView r2 = r.take(32);
  if (!r.ok()) return std::nullopt;
  m.random1.assign(r1.begin(), r1.end());
  m.random2.assign(r2.begin(), r2.end());
  if (!readString(r, m.options, malformed)) {
    if (malformed) why = Parse::Malformed;
    return std::nullopt;
  }
  for (std::string* s : {&m.user, &m.password, &m.peerInfo}) {
    if (!readString(r, *s, malformed)) {
      if (malformed) why = Parse::Malformed;
      return std::nullopt;
    }
  }
  // consumed is set only on success, to the offset just past the last string's NUL.
  consumed = r.position();
  return m;
}

}  // namespace ovpn
