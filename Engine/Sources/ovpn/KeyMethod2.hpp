// Key method 2: the first plaintext each side sends inside TLS.
#pragma once

#include <optional>
#include <string>

#include "ovpn/Bytes.hpp"

namespace ovpn {

// Client: 0 (4) | 2 (1) | pre-master (48) | random1 (32) | random2 (32) |
// options | user | password | peer info, each string as a u16 length that
// counts its NUL, the bytes, the NUL. The server answers with the same layout
// without the pre-master secret and usually with empty user, password and
// peer info.
struct KeyMethod2Client {
  Bytes preMaster;  // 48
  Bytes random1;    // 32
  Bytes random2;    // 32
  std::string options;
  std::string user;
  std::string password;
  std::string peerInfo;

  Bytes encode() const;
};

struct KeyMethod2Server {
  Bytes random1;
  Bytes random2;
  std::string options;
  std::string user;
  std::string password;
  std::string peerInfo;

  enum class Parse { Incomplete, Malformed };
  // Parses from the start of `data`; on success `consumed` is set to the
  // message length. Incomplete: more bytes may complete it.
  static std::optional<KeyMethod2Server> decode(ByteView data, std::size_t& consumed, Parse& why);
};

// The options string the server compares with its own (it only warns).
std::string keyMethod2Options();

}  // namespace ovpn
