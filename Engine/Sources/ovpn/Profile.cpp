/*
 * Parses a client profile under a fixed allowlist and returns nullopt with `error` set on the
 * first problem. The text is split into lines, then walked in order. An inline <ca> or
 * <tls-crypt-v2> block gathers the lines up to its closing tag, and every other line is split into
 * single-space words and matched against the allowed directives. One `seen` set refuses repeats
 * and, after the walk, names any required directive that never appeared. Host names and ports are
 * checked by hand; CA chains are checked with mbedtls.
 */
#include "ovpn/Profile.hpp"

#include <mbedtls/x509_crt.h>

#include <charconv>
#include <set>
#include <vector>

namespace ovpn {
namespace {

// Allows ':' so that IPv6 literals pass; 253 is the longest accepted text.
bool validHostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (char c : h) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-' || c == ':';
    if (!ok) return false;
  }
  return true;
}

bool validPort(std::string_view p) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  // from_chars needs at least one digit to succeed, so p[0] exists by then. Refusing a leading '0'
  // rejects forms such as "080".
  return ec == std::errc() && end == p.data() + p.size() && v >= 1 && v <= 65535 && p[0] != '0';
}

bool validCaChain(const std::string& pem) {
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  // The length passed counts the terminating NUL, which mbedtls expects for PEM input.
  std::string text = pem + '\n';
  int rc = mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char*>(text.c_str()),
                                  text.size() + 1);
  // Freed whether or not parsing succeeded; only the return code is kept.
  mbedtls_x509_crt_free(&crt);
  return rc == 0;
}

}  // namespace

std::optional<Profile> Profile::parse(std::string_view text, std::string& error) {
  auto refuse = [&](std::string why) -> std::optional<Profile> {
    error = std::move(why);
    return std::nullopt;
  };
  // With a final line feed guaranteed, each find below succeeds, so every line ends at a real '\n'
  // and there is no empty trailing element.
  if (text.empty() || text.back() != '\n') return refuse("profile must end with a line feed");
  if (text.find('\r') != std::string_view::npos || text.find('\0') != std::string_view::npos) {
    return refuse("profile holds a carriage return or a zero byte");
  }
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }

  Profile p;
  std::set<std::string> seen;
  bool haveCa = false, haveKey = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    auto once = [&](const std::string& key) {
      if (!seen.insert(key).second) {
        error = "duplicate directive: " + key;
        return false;
      }
      return true;
    };
    // Tags are recognised only as whole lines with no surrounding spaces.
    if (line == "<ca>" || line == "<tls-crypt-v2>") {
      // Strips the angle brackets: "<ca>" becomes "ca", which is also the key recorded in `seen`.
      std::string tag(line.substr(1, line.size() - 2));
      if (!once(tag)) return std::nullopt;
      std::string close = "</" + tag + ">";
      std::string body;
      std::size_t j = i + 1;
      for (; j < lines.size() && lines[j] != close; ++j) {
        body += lines[j];
        body += '\n';
      }
      if (j == lines.size()) return refuse("unterminated <" + tag + ">");
      // Drops the last added line feed, so the body holds exactly the lines between the tags.
      if (!body.empty()) body.pop_back();
      if (tag == "ca") {
        if (!decodePem(body, "CERTIFICATE") || !validCaChain(body)) {
          return refuse("bad CA certificate");
        }
        p.caPem = body;
        haveCa = true;
      } else {
        auto key = TlsCryptV2Key::fromPem(body);
        if (!key) return refuse("bad tls-crypt-v2 client key");
        p.tlsCryptKey = std::move(*key);
        haveKey = true;
      }
      // Jumps to the closing tag line; the loop's increment then moves past it.
      i = j;
      continue;
    }
    std::vector<std::string_view> w;
    // Using `<=` means an empty line, or a trailing or doubled space, yields an empty word. For
    // example, "dev  tun" gives "dev", "", "tun", which is refused below.
    for (std::size_t pos = 0; pos <= line.size();) {
      std::size_t sp = line.find(' ', pos);
      if (sp == std::string_view::npos) sp = line.size();
      w.push_back(line.substr(pos, sp - pos));
      pos = sp + 1;
    }
    for (auto word : w) {
      if (word.empty()) return refuse("malformed line");
    }
    // `w` always holds at least one word, since the splitter above pushes before it stops.
    const std::string key(w[0]);
    auto exact = [&](std::initializer_list<std::string_view> expected) {
      if (w.size() != expected.size()) return false;
      std::size_t k = 0;
      for (auto e : expected) {
        if (w[k++] != e) return false;
      }
      return true;
    };
    bool ok = false;
    if (key == "client")
      ok = exact({"client"});
    else if (key == "dev")
      ok = exact({"dev", "tun"});
    else if (key == "proto")
      ok = exact({"proto", "tcp-client"});
    else if (key == "remote-cert-tls")
      ok = exact({"remote-cert-tls", "server"});
    else if (key == "tls-version-min")
      ok = exact({"tls-version-min", "1.2"});
    else if (key == "reneg-sec")
      ok = exact({"reneg-sec", "0"});
    else if (key == "auth-user-pass")
      ok = exact({"auth-user-pass"});
    else if (key == "remote") {
      ok = w.size() == 3 && validHostName(w[1]) && validPort(w[2]);
      if (ok) {
        p.remoteHost = std::string(w[1]);
        p.remotePort = std::string(w[2]);
      }
    } else if (key == "verify-x509-name") {
      // A colon is allowed in host names but refused in the verify name.
      ok = w.size() == 3 && w[2] == "name" && validHostName(w[1]) &&
           w[1].find(':') == std::string_view::npos;
      if (ok) p.verifyName = std::string(w[1]);
    } else {
      return refuse("directive not allowed: " + key);
    }
    if (!ok) return refuse("bad directive: " + key);
    // Checked after validation, so a malformed repeat is reported as a bad directive rather than a
    // duplicate.
    if (!once(key)) return std::nullopt;
  }
  for (const char* required :
       {"client", "dev", "proto", "remote", "remote-cert-tls", "verify-x509-name",
        "tls-version-min", "reneg-sec", "auth-user-pass"}) {
    if (seen.count(required) == 0) return refuse(std::string("missing directive: ") + required);
  }
  // The blocks are tracked by flags because the required list above names only word directives.
  if (!haveCa || !haveKey) return refuse("missing <ca> or <tls-crypt-v2>");
  return p;
}

}  // namespace ovpn
