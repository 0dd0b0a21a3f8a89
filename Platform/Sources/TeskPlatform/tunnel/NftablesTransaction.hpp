// The firewall helper's side of one transaction on our nftables table: what it reads and writes.
#pragma once

namespace tesk::platform {

// The helper process's whole life, written against the C library alone (no C++ runtime) so that
// a helper executable of its own loads nothing but libnftables and what that pulls in.
//
// Request, on standard input up to its end: a verb line, then for `install` the script that
// fills the table (`table inet teskvpn { ... }`), for `remove` nothing or `recordedLine` (the
// restore journal names the table). Nothing at all: the helper was given up and
// exits 0. Answer, on standard output: one Answer.
//
// Our table carries our mark as its comment (LeakBlockingPolicy::tableMark), read from the
// table's attributes (NftablesTableQuery). A table of our name without it is another program's:
// neither verb touches it, and the answer says so. One exception: a removal that our journal
// asks for also takes an unmarked table of exactly the earlier release's shape, which made it
// so.
//   install: creates our table with the mark and fills it, replacing a table of ours (by its
//            handle, so a table swapped in meanwhile fails the transaction) in one transaction.
//   remove:  deletes our table by its handle; ENOENT when there is no table of that name.
// A transaction that finds the table changed since its listing (created or swapped by someone
// else in between) lists again, a few times at most.
struct NftablesTransaction {
  static constexpr const char* installVerb = "install";
  static constexpr const char* removeVerb = "remove";
  static constexpr const char* recordedLine = "recorded\n";

  struct Answer {
    int error = 0;    // errno of the transaction, 0 on success
    int foreign = 0;  // 1: a table of our name lacks our mark and was left alone (error EPERM)
  };

  // Reads the request, runs it in the calling thread's network namespace, writes the answer and
  // ends the process with _exit: the library and its memory go with it.
  [[noreturn]] static void runHelper();
};

}  // namespace tesk::platform
