// DNS for one tunnel: which resolvers the system asks while the tunnel is up.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <json/value.h>

#include "TeskPlatform/tunnel/TunnelNetwork.hpp"

namespace tesk::platform {

// Installs the resolvers and undoes them from a record. The record (a JSON object) says what
// was changed and how to undo it; the caller stores it in the restore journal.
//
// Every call throws std::system_error carrying the errno of what failed.
class ResolverSetup {
 public:
  // Called with the record as it stands before each change to the system; it returns only
  // once the record is safely stored (the journal is fsynced).
  using RecordSink = std::function<void(const Json::Value& record)>;

  virtual ~ResolverSetup() = default;

  // Points the system's DNS at `servers` (in order) for every name while the tunnel is up.
  virtual void install(const TunnelDevice& device, const std::vector<std::string>& servers,
                       const RecordSink& record) = 0;
  // Undoes what `record` says was changed. What is already gone, or was changed since by
  // someone else, is left as it is and counts as undone. Returns the network namespace
  // (NetworkStateLock::namespaceIdentity) whose live tunnel what it found belongs to, when it
  // left that to it: the record then still describes what is to be undone once that tunnel is
  // gone. Empty when undone.
  virtual std::string undo(const Json::Value& record) = 0;
  // Undoes without a record (the journal is lost) what is provably ours, and leaves everything
  // else; returns as undo() does. Throws when something of ours is in place that it cannot
  // undo.
  virtual std::string undoUnrecorded() = 0;
  // Whether undoUnrecorded() would find anything of ours (another namespace's live tunnel's
  // included); changes nothing.
  virtual bool hasUnrecorded() = 0;
  // Whether the DNS settings `record` describes stand as they were installed and another
  // process's live tunnel holds them: then whatever journals them is that tunnel's, and nothing
  // of it is undone. Changes nothing.
  virtual bool heldByLiveTunnel(const Json::Value& record) = 0;
  // Whether `record` is one that undo() can read: the fields it reads there, each of its kind.
  virtual bool isRecord(const Json::Value& record) = 0;
};

}  // namespace tesk::platform
