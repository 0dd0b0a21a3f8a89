#include "TeskPlatform/tunnel/NftablesTableQuery.hpp"

#include <endian.h>
#include <errno.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "TeskPlatform/tunnel/LeakBlockingPolicy.hpp"

namespace tesk::platform {

namespace {

// The comment's entry in a table's user data, as nft writes it (libnftnl's table comment type):
// entries of one type byte, one length byte and the value; the comment keeps its NUL.
constexpr unsigned char kCommentType = 0;
// A chain dump that a change interrupted (NLM_F_DUMP_INTR) is taken again, a few times at most.
constexpr int kAttempts = 4;
// Large enough for any datagram of an answer: the kernel fills a dump's datagrams up to the
// reader's buffer, at most 32 KiB.
constexpr size_t kReceiveBytes = 32 * 1024;

constexpr uint16_t messageType(int type) {
  return static_cast<uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | type);
}

class Socket {
 public:
  Socket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Sends a request of `type` for family inet: for our table by name, or a dump of the family.
int request(int fd, int type, bool dump, uint32_t sequence) {
  alignas(nlmsghdr) unsigned char buffer[128];
  ::memset(buffer, 0, sizeof buffer);
  auto* header = reinterpret_cast<nlmsghdr*>(buffer);
  auto* family = reinterpret_cast<nfgenmsg*>(buffer + NLMSG_HDRLEN);
  size_t length = NLMSG_LENGTH(sizeof(nfgenmsg));
  header->nlmsg_type = messageType(type);
  header->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : NLM_F_ACK));
  header->nlmsg_seq = sequence;
  family->nfgen_family = NFPROTO_INET;
  family->version = NFNETLINK_V0;
  if (!dump) {
    auto* name = reinterpret_cast<nlattr*>(buffer + NLMSG_ALIGN(length));
    const size_t nameBytes = ::strlen(LeakBlockingPolicy::tableName) + 1;
    name->nla_type = NFTA_TABLE_NAME;
    name->nla_len = static_cast<uint16_t>(NLA_HDRLEN + nameBytes);
    ::memcpy(reinterpret_cast<unsigned char*>(name) + NLA_HDRLEN, LeakBlockingPolicy::tableName,
             nameBytes);
    length = NLMSG_ALIGN(length) + NLA_ALIGN(name->nla_len);
  }
  header->nlmsg_len = static_cast<uint32_t>(length);
  sockaddr_nl kernel;
  ::memset(&kernel, 0, sizeof kernel);
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do sent = ::sendto(fd, buffer, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  while (sent < 0 && errno == EINTR);
  if (sent < 0) return errno;
  return static_cast<size_t>(sent) == length ? 0 : EIO;
}

// Hands each message answering request `sequence` to `onMessage` until the answer's end (the
// acknowledgement, or a dump's end); 0, else the errno the kernel answered. `interrupted` says
// whether a dump was cut by a change.
template <class F>
int receive(int fd, uint32_t sequence, bool& interrupted, F&& onMessage) {
  alignas(nlmsghdr) unsigned char buffer[kReceiveBytes];
  interrupted = false;
  for (;;) {
    ssize_t received;
    do received = ::recv(fd, buffer, sizeof buffer, MSG_TRUNC);
    while (received < 0 && errno == EINTR);
    if (received < 0) return errno;
    if (static_cast<size_t>(received) > sizeof buffer) return EMSGSIZE;
    int left = static_cast<int>(received);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_seq != sequence) continue;
      if (message->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
      if (message->nlmsg_type == NLMSG_DONE) return 0;
      if (message->nlmsg_type == NLMSG_ERROR) {
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        return -error->error;  // 0: the acknowledgement that ends a single answer
      }
      onMessage(*message);
    }
  }
}

// Calls `on(type, value, length)` for each attribute of a nftables message.
template <class F>
void forEachAttribute(const unsigned char* at, size_t length, F&& on) {
  while (length >= NLA_HDRLEN) {
    nlattr attribute;
    ::memcpy(&attribute, at, sizeof attribute);
    if (attribute.nla_len < NLA_HDRLEN || attribute.nla_len > length) return;
    on(attribute.nla_type & NLA_TYPE_MASK, at + NLA_HDRLEN,
       static_cast<size_t>(attribute.nla_len - NLA_HDRLEN));
    const size_t step = NLA_ALIGN(attribute.nla_len);
    if (step >= length) return;
    at += step;
    length -= step;
  }
}

template <class F>
void forEachAttribute(const nlmsghdr& message, F&& on) {
  const size_t header = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(nfgenmsg)));
  if (message.nlmsg_len < header) return;
  forEachAttribute(reinterpret_cast<const unsigned char*>(&message) + header,
                   message.nlmsg_len - header, on);
}

bool isText(const unsigned char* value, size_t length, const char* text) {
  const size_t textLength = ::strlen(text);
  return ::strnlen(reinterpret_cast<const char*>(value), length) == textLength &&
         ::memcmp(value, text, textLength) == 0;
}

uint32_t be32(const unsigned char* value, size_t length) {
  uint32_t number = 0;
  if (length >= sizeof number) ::memcpy(&number, value, sizeof number);
  return be32toh(number);
}

// The table's comment in its user data: whether there is one, and whether it is our mark.
void readComment(const unsigned char* data, size_t length, bool& commented, bool& marked) {
  const size_t markBytes = ::strlen(LeakBlockingPolicy::tableMark) + 1;
  for (size_t at = 0; at + 2 <= length;) {
    const unsigned char type = data[at];
    const size_t size = data[at + 1];
    if (at + 2 + size > length) return;
    if (type == kCommentType) {
      commented = true;
      marked = size == markBytes &&
               ::memcmp(data + at + 2, LeakBlockingPolicy::tableMark, markBytes) == 0;
    }
    at += 2 + size;
  }
}

// One chain of the earlier release's table: its name, hook, type, priority and policy.
struct EarlierChain {
  const char* name;
  uint32_t hook;
};
constexpr EarlierChain kEarlierChains[] = {
    {"output", NF_INET_LOCAL_OUT}, {"input", NF_INET_LOCAL_IN}, {"forward", NF_INET_FORWARD}};
constexpr unsigned kAllEarlierChains = (1u << 3) - 1;

// Which of the earlier release's chains `message` (a chain of our table) is, as a bit; 0 when it
// is none of them, or differs in anything.
unsigned earlierChainOf(const nlmsghdr& message) {
  const unsigned char* name = nullptr;
  size_t nameLength = 0;
  bool filter = false;
  bool hooked = false;
  uint32_t hook = 0;
  uint32_t priority = 1;
  bool dropping = false;
  forEachAttribute(message, [&](int type, const unsigned char* value, size_t length) {
    if (type == NFTA_CHAIN_NAME) {
      name = value;
      nameLength = length;
    } else if (type == NFTA_CHAIN_TYPE) {
      filter = isText(value, length, "filter");
    } else if (type == NFTA_CHAIN_POLICY) {
      dropping = length >= 4 && be32(value, length) == NF_DROP;
    } else if (type == NFTA_CHAIN_HOOK) {
      hooked = true;
      forEachAttribute(value, length, [&](int hookType, const unsigned char* at, size_t size) {
        if (hookType == NFTA_HOOK_HOOKNUM) hook = be32(at, size);
        if (hookType == NFTA_HOOK_PRIORITY && size >= 4) priority = be32(at, size);
        if (hookType == NFTA_HOOK_DEV || hookType == NFTA_HOOK_DEVS) hooked = false;
      });
    }
  });
  if (!name || !filter || !hooked || priority != 0 || !dropping) return 0;
  for (unsigned i = 0; i < 3; ++i) {
    if (isText(name, nameLength, kEarlierChains[i].name) && hook == kEarlierChains[i].hook) {
      return 1u << i;
    }
  }
  return 0;
}

bool ofOurTable(const nlmsghdr& message) {
  bool ours = false;
  forEachAttribute(message, [&](int type, const unsigned char* value, size_t length) {
    if (type == NFTA_CHAIN_TABLE) ours = isText(value, length, LeakBlockingPolicy::tableName);
  });
  return ours;
}

// Whether our table's chains are exactly the earlier release's; 0, else the dump's errno.
int readChains(int fd, bool& earlier) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const uint32_t sequence = 2 + static_cast<uint32_t>(attempt);
    if (const int error = request(fd, NFT_MSG_GETCHAIN, true, sequence)) return error;
    unsigned seen = 0;
    bool other = false;
    bool interrupted = false;
    const int error = receive(fd, sequence, interrupted, [&](const nlmsghdr& message) {
      if (message.nlmsg_type != messageType(NFT_MSG_NEWCHAIN) || !ofOurTable(message)) return;
      const unsigned chain = earlierChainOf(message);
      if (chain == 0 || (seen & chain) != 0) other = true;
      seen |= chain;
    });
    if (error) return error;
    if (interrupted) continue;
    earlier = !other && seen == kAllEarlierChains;
    return 0;
  }
  return EAGAIN;
}

}  // namespace

NftablesTableQuery::Result NftablesTableQuery::read(bool chains) {
  Result result;
  const Socket socket;
  if (socket.fd() < 0) {
    result.error = errno;
    return result;
  }
  if ((result.error = request(socket.fd(), NFT_MSG_GETTABLE, false, 1)) != 0) return result;
  bool commented = false;
  bool owned = false;
  bool interrupted = false;
  const int error = receive(socket.fd(), 1, interrupted, [&](const nlmsghdr& message) {
    if (message.nlmsg_type != messageType(NFT_MSG_NEWTABLE)) return;
    bool named = false;
    forEachAttribute(message, [&](int type, const unsigned char* value, size_t length) {
      if (type == NFTA_TABLE_NAME) {
        named = isText(value, length, LeakBlockingPolicy::tableName);
      } else if (type == NFTA_TABLE_HANDLE && length >= 8) {
        uint64_t handle;
        ::memcpy(&handle, value, sizeof handle);
        result.handle = be64toh(handle);
      } else if (type == NFTA_TABLE_FLAGS) {
        owned = (be32(value, length) & NFT_TABLE_F_OWNER) != 0;
      } else if (type == NFTA_TABLE_USERDATA) {
        readComment(value, length, commented, result.marked);
      }
    });
    result.present = named;
  });
  if (error == ENOENT) return Result{};
  if (error) {
    result = Result{};
    result.error = error;
    return result;
  }
  if (!result.present) {
    result = Result{};
    result.error = EPROTO;
    return result;
  }
  if (chains && !result.marked && !commented && !owned) {
    bool earlier = false;
    if ((result.error = readChains(socket.fd(), earlier)) != 0) return result;
    result.earlierShape = earlier;
  }
  return result;
}

}  // namespace tesk::platform
