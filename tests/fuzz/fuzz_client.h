// A client for the fuzz targets that drive node handlers: paired, with its
// Signal stores in memory, no connection (every send fails at once and is
// logged), acknowledgements sent inline, and a logger that formats every
// line at debug level and throws it away.
#pragma once

#include <memory>
#include <string_view>

#include "binary/node.h"
#include "client/client_impl.h"
#include "client/receive/message_source.h"
#include "store/memory_store.h"
#include "types/jid.h"
#include "util/logger.h"

namespace fuzzclient {

class DiscardLines : public util::LineSink {
 public:
  void WriteLine(std::string_view) override {}
};

inline util::LoggerPtr DebugLogger() {
  static const util::LoggerPtr log =
      util::ConsoleLogger(std::make_shared<DiscardLines>(), "Fuzz", false, "DEBUG");
  return log;
}

// Stores that accept everything and keep nothing, so that runs stay
// independent: every message has the same secret, and privacy tokens are
// taken and forgotten.
class AcceptingStores : public store::MsgSecretStore, public store::PrivacyTokenStore {
 public:
  util::Result<store::Bytes> GetMessageSecret(const store::Ctx&, const types::JID&,
                                              const types::JID&, std::string_view) override {
    return store::Bytes(32, 0x5a);
  }
  util::Error PutMessageSecret(const store::Ctx&, const types::JID&, const types::JID&,
                               std::string_view, const store::Bytes&) override {
    return {};
  }
  util::Error PutMessageSecrets(const store::Ctx&,
                                const std::vector<store::MessageSecretInsert>&) override {
    return {};
  }
  util::Result<std::optional<store::PrivacyToken>> GetPrivacyToken(const store::Ctx&,
                                                                   const types::JID&) override {
    return std::optional<store::PrivacyToken>{};
  }
  util::Error PutPrivacyTokens(const store::Ctx&,
                               const std::vector<store::PrivacyToken>&) override {
    return {};
  }
};

inline types::JID OwnID() { return types::NewADJID("6281234567890", 0, 7); }
inline types::JID OwnLID() { return types::NewJID("123456789012345", types::kHiddenUserServer); }

inline client::OwnIdentities Own() { return client::OwnIdentities{OwnID(), OwnLID()}; }

inline client::ClientImpl& Client() {
  static const std::shared_ptr<client::ClientImpl> c = [] {
    auto dev = store::NewMemoryDevice();
    dev->SetID(OwnID());
    dev->SetLID(OwnLID());
    auto stores = std::make_shared<AcceptingStores>();
    dev->MsgSecrets = stores;
    dev->PrivacyTokens = stores;
    auto impl = client::NewClientImpl(dev, DebugLogger());
    impl->SynchronousAck = true;
    // Every event is read once, as a handler would.
    impl->AddEventHandler([](const events::Event& evt) { (void)evt.TypeName(); });
    return impl;
  }();
  return *c;
}

}  // namespace fuzzclient
