// The app-state room of a client: fetching collections, applying their
// mutations, and the keys the own phone shares. It keeps the processor
// (with its key cache), the lock that serialises every fetch of the
// client, and when each missing key was last asked of the phone.
//
// The client reaches it through its hooks (the "server_sync" notification
// and the key share); the hooks own it, so it lives as long as the client.
// Files: fetch.cpp (FetchAppState and the patch request), apply.cpp
// (mutations into events and stores), key_requests.cpp (asking the phone
// for keys, and its key shares). The processing itself is in appstate/.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "appstate/mutation.h"
#include "appstate/patch_list.h"
#include "appstate/processor.h"
#include "proto/WAWebProtobufsE2E.pb.h"
#include "store/store.h"
#include "util/context.h"
#include "util/error.h"
#include "util/thread_annotations.h"

namespace client {

class Client;
class ClientImpl;

class AppStateSync {
 public:
  explicit AppStateSync(ClientImpl& cli);

  util::Error FetchAppState(const util::Context& ctx, const std::string& name, bool full_sync,
                            bool only_if_not_synced);
  util::Result<appstate::PatchList> fetchAppStatePatches(const util::Context& ctx,
                                                         const std::string& name,
                                                         uint64_t from_version, bool want_snapshot);
  void dispatchAppState(const util::Context& ctx, const appstate::Mutation& mutation,
                        bool full_sync, bool emit_on_full_sync);
  void requestMissingAppStateKeys(const util::Context& ctx, const appstate::PatchList& list);
  void requestAppStateKeys(const util::Context& ctx, const std::vector<std::vector<uint8_t>>& key_ids);
  void handleAppStateSyncKeyShare(const util::Context& ctx,
                                  const WAWebProtobufsE2E::AppStateSyncKeyShare& share);

  ClientImpl& cli;
  std::unique_ptr<appstate::Processor> proc;
  // Held for the whole of a fetch, its requests and downloads included.
  std::mutex appStateSyncLock;
  // Key id in lower-case hex -> when it was last requested from the phone.
  std::shared_mutex appStateKeyRequestsLock;
  std::map<std::string, std::chrono::system_clock::time_point> appStateKeyRequests
      GUARDED_BY(appStateKeyRequestsLock);
  // The clock of the 24-hour limit on key requests; tests move it.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // Tests only: runs when a key-request task or a key-share handling ends.
  std::function<void()> keyRequestDone;
  std::function<void()> keyShareDone;
};

// Creates the room and installs the client's app-state hooks (at creation).
void installAppStateFeature(ClientImpl& cli);
// The room of a client (null before installAppStateFeature).
AppStateSync* appStateOf(ClientImpl& cli);

// FetchAppState of a client that may be null ("client is nil"): fetches one
// collection ("critical_block", "critical_unblock_low", "regular_high",
// "regular", "regular_low") from the stored version on, verifies and
// applies it; a never-synced collection, or full_sync, starts from a
// snapshot; with only_if_not_synced a synced collection is left alone. All
// fetches of a client run one at a time.
[[nodiscard]] util::Error FetchAppState(Client* cli, const util::Context& ctx, const std::string& name,
                                        bool full_sync, bool only_if_not_synced);

// The contact mutations (index "contact" and a JID) as contact entries, and
// the other mutations in order.
std::pair<std::vector<appstate::Mutation>, std::vector<store::ContactEntry>> filterContacts(
    std::vector<appstate::Mutation> mutations);

}  // namespace client
