// The firewall table that keeps every packet inside the tunnel.
#pragma once

#include "TeskPlatform/tunnel/LeakBlockingPolicy.hpp"

namespace tesk::platform {

// Every call throws std::system_error carrying the errno nftables reported.
class PacketFilter {
 public:
  virtual ~PacketFilter() = default;

  // Creates or replaces our table with `policy` in one transaction. A table of our name that is
  // not ours (another program's) is left as it is: EPERM.
  virtual void install(const LeakBlockingPolicy& policy) = 0;
  // Deletes our table; false when there is none of ours (no table of our name, or another
  // program's, which is left as it is). Safe at any time: it never deletes what is not ours.
  // `recorded`: the restore journal names the table, and then an unmarked table of exactly the
  // shape the earlier release made (it set no mark) is ours too.
  virtual bool remove(bool recorded) = 0;
  bool remove() { return remove(false); }
  // Whether a table of ours (with our mark) is in place, found without a transaction, so that a
  // start-up with nothing to undo costs none. Throws when it cannot be found out.
  virtual bool markedTablePresent() = 0;

  // A transaction is coming (a connect is under way): does now, ahead of it, what needs no
  // policy, so that the transaction itself is shorter. The next install() or remove() takes
  // what is ready; releasePrepared() gives up what none took. Never throws: when nothing can be
  // readied, the transaction does it all itself as without prepare().
  virtual void prepare() = 0;
  virtual void releasePrepared() = 0;
};

}  // namespace tesk::platform
