// "stream:error" nodes: the service ends the session with a code and,
// sometimes, a conflict.
#include "binary/attr_utility.h"
#include "client/client_impl.h"
#include "util/format.h"

namespace client {

namespace {

// The "code" attribute when it is text, else empty.
std::string StreamErrorCode(const binary::Node& node) {
  const binary::Value* v = node.Attrs.Find("code");
  const std::string* s = v ? v->AsString() : nullptr;
  return s ? *s : std::string();
}

// The "type" attribute of the first "conflict" child, or of the node itself
// when there is no such child.
std::string ConflictType(const binary::Node& node) {
  if (auto conflict = node.GetOptionalChildByTag("conflict")) {
    return conflict->AttrGetter().OptionalString("type");
  }
  return node.AttrGetter().OptionalString("type");
}

}  // namespace

// Code and conflict are tested independently: "401" is enough without a conflict, and "replaced"
// is enough with another code.
bool isAuthErrorDisconnect(const binary::Node& node) {
  if (node.Tag != "stream:error") return false;
  const std::string code = StreamErrorCode(node);
  const std::string conflict = ConflictType(node);
  return code == "401" || conflict == "replaced" || conflict == "device_removed";
}

// The order of the branches decides: 515 wins over a conflict, and "replaced" counts with codes
// such as 401 or 503. A 401 with neither "device_removed" nor "replaced" ends in the last branch
// as an unknown error.
void ClientImpl::handleStreamError(const binary::Node& node) {
  isLoggedIn_.store(false);
  // Hands this node to the pending requests as their answer, so their callers wake now and do not
  // wait for a response on a stream that is ending.
  clearResponseWaiters(node);
  const std::string code = StreamErrorCode(node);
  const std::string conflict = ConflictType(node);
  if (code == "515") {
    if (DisableLoginAutoReconnect.load()) {
      Log->Infof("Got 515 code, but login autoreconnect is disabled, not reconnecting");
      // Runs the application's handlers on this thread before returning, unlike the asynchronous
      // events below.
      dispatchEvent(events::ManualLoginReconnect{});
      return;
    }
    Log->Infof("Got 515 code, reconnecting...");
    // Run as a pool task, so this method returns without waiting for the disconnect and the new
    // connection.
    submitTask([this] {
      disconnectSocket();
      // Through the reconnect loop, so a failed attempt is retried.
      autoReconnect(/*immediately=*/true);
    });
  } else if (code == "401" && conflict == "device_removed") {
    expectDisconnect();
    Log->Infof("Got device removed stream error, sending LoggedOut event and deleting session");
    auto evt = std::make_shared<events::LoggedOut>();
    evt->OnConnect = false;
    evt->Reason = events::kConnectFailureLoggedOut;
    dispatchEventAsync(evt);
    // The event is already with the task pool, so its handlers may run before or after the
    // deletion, and a failed deletion is only logged.
    if (Store) {
      if (util::Error err = Store->Delete(util::Context::Background()); !err.ok()) {
        Log->Warnf("Failed to delete store after device_removed error: {}", err);
      }
    }
  } else if (conflict == "replaced") {
    expectDisconnect();
    Log->Infof("Got replaced stream error, sending StreamReplaced event");
    dispatchEventAsync(std::make_shared<events::StreamReplaced>());
  } else if (code == "503") {
    Log->Warnf("Got 503 stream error, assuming automatic reconnect will handle it");
  } else if (RefreshCAT && (code == "413" || code == "414")) {
    Log->Infof("Got {} stream error, refreshing CAT before reconnecting...", code);
    // Held in shared mode through the whole callback, so a thread that wants this lock exclusively
    // waits until the refresh ends.
    std::shared_lock<std::shared_mutex> lk(socketLock_);
    if (util::Error err = RefreshCAT(); !err.ok()) {
      Log->Errorf("Failed to refresh CAT: {}", err);
      // Only a failed refresh marks the disconnect as expected and raises an event.
      expectDisconnect();
      auto evt = std::make_shared<events::CATRefreshError>();
      evt->Error = err;
      dispatchEventAsync(evt);
    }
  } else {
    Log->Errorf("Unknown stream error: {}", node.XMLString());
    auto evt = std::make_shared<events::StreamError>();
    evt->Code = code;
    // The event is delivered later on another task, when the caller's node may be gone, so it
    // carries its own copy.
    evt->Raw = std::make_shared<binary::Node>(node);
    dispatchEventAsync(evt);
  }
}

}  // namespace client
