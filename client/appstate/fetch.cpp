// Fetching a collection: the patch request, verification and decoding by
// the processor, and applying what was stored.
#include "appstate/errors.h"
#include "client/appstate/appstate_sync.h"
#include "client/client_impl.h"
#include "client/media/media.h"
#include "types/events/appstate.h"
#include "util/format.h"

namespace client {

namespace {

// The notification hook; it owns the room, so the room lives as long as the
// client (whose destructor ends every task first).
struct FetchHook {
  std::shared_ptr<AppStateSync> sync;
  util::Error operator()(const util::Context& ctx, const std::string& name, bool full_sync,
                         bool only_if_not_synced) const {
    return sync->FetchAppState(ctx, name, full_sync, only_if_not_synced);
  }
};

}  // namespace

AppStateSync::AppStateSync(ClientImpl& c)
    : cli(c), proc(std::make_unique<appstate::Processor>(c.Store, c.Log->Sub("AppState"))) {}

void installAppStateFeature(ClientImpl& cli) {
  auto sync = std::make_shared<AppStateSync>(cli);
  cli.notifyState.fetchAppStatePatch = FetchHook{sync};
  cli.receiveState.appStateSyncKeyShareHook =
      [sync](const WAWebProtobufsE2E::AppStateSyncKeyShare& share) {
        // Not cut short by anything but the end of the client: a disconnect
        // or the end of the message's handling must not lose the keys.
        sync->handleAppStateSyncKeyShare(sync->cli.lifetime(), share);
        if (sync->keyShareDone) sync->keyShareDone();
      };
}

AppStateSync* appStateOf(ClientImpl& cli) {
  const FetchHook* hook = cli.notifyState.fetchAppStatePatch.target<FetchHook>();
  return hook ? hook->sync.get() : nullptr;
}

util::Error FetchAppState(Client* cli, const util::Context& ctx, const std::string& name,
                          bool full_sync, bool only_if_not_synced) {
  auto* impl = dynamic_cast<ClientImpl*>(cli);
  if (impl == nullptr) return media::ErrClientIsNil();
  AppStateSync* sync = appStateOf(*impl);
  if (sync == nullptr) return media::ErrClientIsNil();
  return sync->FetchAppState(ctx, name, full_sync, only_if_not_synced);
}

util::Result<appstate::PatchList> AppStateSync::fetchAppStatePatches(const util::Context& ctx,
                                                                   const std::string& name,
                                                                   uint64_t from_version,
                                                                   bool want_snapshot) {
  binary::AttrMap attrs{{"name", name}, {"return_snapshot", want_snapshot}};
  if (!want_snapshot) attrs.Set("version", static_cast<int64_t>(from_version));
  InfoQuery q;
  q.Namespace = "w:sync:app:state";
  q.Type = InfoQueryType::kSet;
  q.To = types::ServerJID();
  q.Content = binary::Nodes{
      binary::Node{"sync", {}, binary::Nodes{binary::Node{"collection", std::move(attrs), nullptr}}}};
  q.Context = ctx;
  auto resp = cli.sendIQ(std::move(q));
  if (!resp.ok()) return resp.error();
  auto download = [this](const util::Context& c, const WAServerSync::ExternalBlobReference& ref) {
    return cli.Download(c, media::Downloadable::FromProto(ref));
  };
  auto parsed = appstate::ParsePatchList(ctx, *resp, download);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->attrErrors.ok()) return parsed->attrErrors;
  return std::move(parsed->list);
}

util::Error AppStateSync::FetchAppState(const util::Context& ctx, const std::string& name,
                                      bool full_sync, bool only_if_not_synced) {
  std::lock_guard<std::mutex> lk(appStateSyncLock);
  if (!cli.Store->AppState) return util::NewError("failed to get app state {} version: no app state store", name);
  if (full_sync) {
    if (util::Error err = cli.Store->AppState->DeleteAppStateVersion(ctx, name); !err.ok()) {
      return util::Wrap(err, "failed to reset app state {} version", name);
    }
  }
  auto stored = cli.Store->AppState->GetAppStateVersion(ctx, name);
  if (!stored.ok()) return util::Wrap(stored.error(), "failed to get app state {} version", name);
  appstate::HashState state{stored->Version, stored->Hash};
  if (state.Version == 0) {
    full_sync = true;
  } else if (only_if_not_synced) {
    return {};
  }
  const uint64_t started_at = state.Version;
  bool want_snapshot = full_sync;
  for (bool has_more = true; has_more;) {
    const uint64_t pass_from = state.Version;
    auto list = fetchAppStatePatches(ctx, name, state.Version, want_snapshot);
    want_snapshot = false;
    if (!list.ok()) return util::Wrap(list.error(), "failed to fetch app state {} patches", name);
    has_more = list->HasMorePatches;
    const bool brought_snapshot = list->Snapshot != nullptr;
    auto decoded = proc->DecodePatches(ctx, *list, state, /*validate_macs=*/true);
    if (!decoded.err.ok() && decoded.err.Is(appstate::ErrKeyNotFound())) {
      // On a task of its own, outside the sync lock; only the end of the
      // client ends it.
      auto pending = std::make_shared<appstate::PatchList>(std::move(list).value());
      (void)cli.submitTask([this, pending] {
        requestMissingAppStateKeys(cli.lifetime(), *pending);
        if (keyRequestDone) keyRequestDone();
      });
    }
    state = decoded.state;
    std::vector<appstate::Mutation> mutations = std::move(decoded.mutations);
    // The snapshots and patches stored before a failure are applied all the
    // same: the stored version has moved past them, so they never come again.
    if (pass_from == 0 && brought_snapshot && decoded.state.Version != 0 &&
        name == "critical_unblock_low" && !cli.EmitAppStateEventsOnFullSync) {
      auto [rest, contacts] = filterContacts(std::move(mutations));
      mutations = std::move(rest);
      cli.Log->Debugf("Mass inserting app state snapshot with {} contacts into the store", contacts.size());
      if (cli.Store->Contacts) {
        if (util::Error err = cli.Store->Contacts->PutAllContactNames(ctx, contacts); !err.ok()) {
          return util::Wrap(err, "failed to update contact store with data from snapshot");
        }
      }
    }
    for (const appstate::Mutation& m : mutations) {
      dispatchAppState(ctx, m, full_sync, cli.EmitAppStateEventsOnFullSync);
    }
    if (!decoded.err.ok()) {
      return util::Wrap(decoded.err, "failed to decode app state {} patches", name);
    }
    if (has_more && state.Version <= pass_from) {
      // A service that promises more but never advances would keep us here.
      return util::NewError("failed to fetch app state {} patches: version {} did not advance",
                            name, state.Version);
    }
  }
  if (full_sync) {
    cli.Log->Debugf("Full sync of app state {} completed. Current version: {}", name, state.Version);
    events::AppStateSyncComplete evt;
    evt.Name = name;
    cli.dispatchEvent(evt);
  } else {
    cli.Log->Debugf("Synced app state {} from version {} to {}", name, started_at, state.Version);
  }
  return {};
}

}  // namespace client
