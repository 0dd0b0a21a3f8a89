/*
 * Validates the server's HTTP reply and then becomes a pass-through for the SSTP stream. Chunks
 * build up in buffer_ until the blank line that ends the headers arrives. accept then runs
 * checkHeaders on the header block, returns whatever bytes followed it and frees the buffer; later
 * chunks are copied straight out. Any exception along the way moves the object to closed, and
 * every call after that throws.
 */
#include "TeskCore/sstp/SSTPHTTPSResponse.hpp"

#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "TeskCore/sstp/SSTPHTTPSError.hpp"
#include "TeskSupport/Utf.hpp"

namespace tesk {

namespace {

constexpr std::size_t kMaxChunk = 65536;
constexpr std::size_t kMaxHeaders = 16384;

[[noreturn]] void invalid() {
  throw SSTPHTTPSError(SSTPHTTPSError::invalidResponse);
}

bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_|~`").find(c) != std::string_view::npos;
}

std::string_view trimSpaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> splitLines(std::string_view block) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = block.find("\r\n", start);
    lines.push_back(block.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 2;
  }
}

void checkHeaders(std::string_view block) {
  for (char c : block) {
    const auto b = static_cast<unsigned char>(c);
    // Only printable ASCII, CR and LF are allowed. After splitting on CR LF, a line that still
    // holds a lone CR or LF is refused.
    if (!(b == '\r' || b == '\n' || (b >= 0x20 && b <= 0x7E))) invalid();
  }
  const auto lines = splitLines(block);
  for (auto line : lines)
    if (line.find_first_of("\r\n") != std::string_view::npos) invalid();
  const std::string_view status = lines.front();
  // The reason phrase is optional, but "HTTP/1.1 2000" and "HTTP/1.1 200OK" are refused.
  if (status != "HTTP/1.1 200" && status.substr(0, 13) != "HTTP/1.1 200 ") invalid();

  std::set<std::string> seen;
  std::optional<std::string> contentLength;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) invalid();
    // Names are lower-cased before the token check, so upper-case letters pass and duplicates are
    // caught whatever their case.
    const std::string name = utf::asciiLowercase(line.substr(0, colon));
    if (!std::all_of(name.begin(), name.end(), tokenChar)) invalid();
    if (!seen.insert(name).second) invalid();
    const std::string_view value = trimSpaces(line.substr(colon + 1));
    if (name == "content-length") contentLength = std::string(value);
    if (name == "transfer-encoding" || name == "content-encoding") invalid();
    if (name == "connection") {
      const std::string lowered = utf::asciiLowercase(value);
      std::string_view rest = lowered;
      while (true) {
        const std::size_t comma = rest.find(',');
        // Each comma-separated item is trimmed of spaces, so "keep-alive, Close" is refused.
        if (trimSpaces(rest.substr(0, comma)) == "close") invalid();
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  // This also refuses a reply with no Content-Length, since the optional then stays empty.
  if (contentLength != "18446744073709551615") invalid();
}

}  // namespace

std::optional<sstp::Bytes> SSTPHTTPSResponse::receive(sstp::ByteView chunk) {
  // This throw comes before the try, so a call after closing leaves the state as it is.
  if (state_ == State::closed) throw SSTPHTTPSError(SSTPHTTPSError::closed);
  try {
    if (chunk.size() > kMaxChunk) throw SSTPHTTPSError(SSTPHTTPSError::limitExceeded);
    if (state_ == State::established) return sstp::Bytes(chunk.begin(), chunk.end());
    sstp::append(buffer_, chunk);
    return accept();
  } catch (...) {
    close();
    throw;
  }
}

std::optional<sstp::Bytes> SSTPHTTPSResponse::accept() {
  const std::string_view text(reinterpret_cast<const char*>(buffer_.data()), buffer_.size());
  const std::size_t terminator = text.find("\r\n\r\n");
  if (terminator == std::string_view::npos) {
    // Without a terminator, a buffer past 16384 bytes is refused at once instead of waiting for
    // more data.
    if (buffer_.size() > kMaxHeaders) throw SSTPHTTPSError(SSTPHTTPSError::limitExceeded);
    return std::nullopt;
  }
  const std::size_t headerEnd = terminator + 4;
  // The limit includes the four terminator bytes: a terminator starting at offset 16381 gives
  // 16385, which is refused.
  if (headerEnd > kMaxHeaders) throw SSTPHTTPSError(SSTPHTTPSError::limitExceeded);
  checkHeaders(text.substr(0, terminator));
  sstp::Bytes rest(buffer_.begin() + static_cast<std::ptrdiff_t>(headerEnd), buffer_.end());
  state_ = State::established;
  buffer_.clear();
  // The header bytes are no longer needed once the connection is established.
  buffer_.shrink_to_fit();
  return rest;
}

void SSTPHTTPSResponse::close() {
  state_ = State::closed;
  buffer_.clear();
  buffer_.shrink_to_fit();
}

std::ostream& operator<<(std::ostream& os, const SSTPHTTPSResponse& response) {
  const char* state = response.state() == SSTPHTTPSResponse::State::awaitingHeaders
                          ? "awaitingHeaders"
                      : response.state() == SSTPHTTPSResponse::State::established ? "established"
                                                                                  : "closed";
  return os << "SSTPHTTPSResponse(state: " << state << ", payload: redacted)";
}

}  // namespace tesk
