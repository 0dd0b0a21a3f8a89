// What the kernel holds under our nftables table's name, read over netlink without libnftables.
#pragma once

namespace tesk::platform {

// Written against the C library alone (no C++ runtime, no allocation), as the firewall helper
// is: the helper links this file too. Reads the table's own attributes, so the mark is found
// wherever a listing would print it (flags or anything else added to the table change nothing).
struct NftablesTableQuery {
  // What a query found; `error` is its errno (0: the kernel answered).
  struct Result {
    int error = 0;
    bool present = false;  // a table of our name in family inet
    bool marked = false;   // its comment is our mark (LeakBlockingPolicy::tableMark)
    // Unmarked, owned by no process, without a comment, and holding exactly the chains our
    // earlier release made: base chains output, input and forward of type filter on their hooks
    // at priority 0, each with policy drop. Set only when the query was asked for the chains.
    bool earlierShape = false;
    unsigned long long handle = 0;
  };

  // Queries family inet's table LeakBlockingPolicy::tableName in the calling thread's network
  // namespace; with `chains`, its chains too (a dump of the family's chains). No table of the
  // name answers "not present"; any other failure (no netlink, no privilege) is `error`.
  static Result read(bool chains);
};

}  // namespace tesk::platform
