// The QR channel: turns the pairing events of the client into the items an
// application reads, and emits the codes of each QR event one after the
// other, each for its lifetime.
//
// Whoever first changes `closed` from 0 to 1 (the emitter or the event
// handler) closes the output queue and removes the handler, so the queue is
// closed exactly once. The stop signal is closed only by the event handler.
#include <atomic>

#include "client/client_impl.h"
#include "client/pairing/pairing.h"
#include "types/events/connection.h"
#include "types/events/pairing.h"
#include "util/format.h"

namespace client {

namespace {

// The capacity of the output queue.
constexpr size_t kQRChannelCapacity = 8;
// With the usual six codes, the first one stays longer.
constexpr size_t kUsualCodeCount = 6;

std::string ItemText(const QRChannelItem& item) {
  return fmt::format("{{Event:{} Error:{} Code:{} Timeout:{}}}", item.Event, item.Error, item.Code,
                     util::FormatDuration(item.Timeout));
}

class QRChannelState : public std::enable_shared_from_this<QRChannelState> {
 public:
  QRChannelState(ClientImpl* cli, util::Context ctx)
      : cli_(cli),
        log_(cli->Log->Sub("QRChannel")),
        ctx_(std::move(ctx)),
        output_(std::make_shared<util::Channel<QRChannelItem>>(kQRChannelCapacity)),
        stopQRs_(std::make_shared<util::Channel<bool>>(0)) {
    // The emitter waits on the caller's context and on the client's
    // lifetime, so a client being destroyed never waits for a code to run
    // out.
    wait_ = util::Context::WithCancel(ctx_);
    util::Context wait = wait_;
    cli_->lifetime().OnCancel([wait] { wait.Cancel(); });
  }

  QRChannel Output() const { return output_; }
  void SetHandlerID(uint32_t id) { handlerID_.store(id); }

  void HandleEvent(const events::Event& evt) {
    if (closed_.load() == 1) {
      log_->Debugf("Dropping event of type {}, channel is closed", evt.TypeName());
      return;
    }
    if (auto* qr = events::As<events::QR>(evt)) {
      log_->Debugf("Received QR code event, starting to emit codes to channel");
      std::shared_ptr<QRChannelState> self = shared_from_this();
      cli_->submitTask([self, codes = qr->Codes] { self->EmitQRs(codes); });
      return;
    }
    if (events::Is<events::QRScannedWithoutMultidevice>(evt)) {
      log_->Debugf("QR code scanned without multidevice enabled");
      output_->Send(QRChannelItem{kQRScannedWithoutMultidevice, {}, {}, util::Duration{0}});
      return;
    }
    QRChannelItem item;
    if (events::Is<events::PairSuccess>(evt)) {
      item.Event = kQRSuccess;
    } else if (auto* pe = events::As<events::PairError>(evt)) {
      item.Event = kQRError;
      item.Error = pe->Error;
    } else if (events::Is<events::Disconnected>(evt)) {
      item.Event = kQRTimeout;
    } else if (events::Is<events::Connected>(evt) || events::Is<events::ConnectFailure>(evt) ||
               events::Is<events::LoggedOut>(evt) || events::Is<events::TemporaryBan>(evt)) {
      item.Event = kQRUnexpectedState;
    } else if (events::Is<events::ClientOutdated>(evt)) {
      item.Event = kQRClientOutdated;
    } else {
      return;
    }
    stopQRs_->Close();
    if (ClaimClose()) {
      log_->Debugf("Closing channel with status {}", ItemText(item));
      output_->Send(item);
      output_->Close();
    } else {
      log_->Debugf("Got status {}, but channel is already closed", ItemText(item));
    }
    RemoveHandler();
  }

 private:
  bool ClaimClose() {
    uint32_t open = 0;
    return closed_.compare_exchange_strong(open, 1);
  }

  // Removal waits for running calls of the handler, so it never runs on the
  // task that dispatches events to it.
  void RemoveHandler() {
    ClientImpl* cli = cli_;
    uint32_t id = handlerID_.load();
    cli->submitTask([cli, id] { cli->RemoveEventHandler(id); });
  }

  // Disconnects, closes the queue and removes the handler, as the emitter
  // does when it gives up. The disconnect comes first, so a reader that saw
  // the queue close can connect again without being cut off by it.
  void CloseAndDisconnect() {
    if (!cli_->lifetime().Done()) cli_->Disconnect();
    output_->Close();
    RemoveHandler();
  }

  void EmitQRs(const std::vector<std::string>& codes) {
    const util::Duration first = cli_->Timings.QRFirstCodeLifetime;
    const util::Duration later = cli_->Timings.QRCodeLifetime;
    for (size_t i = 0; i < codes.size(); ++i) {
      if (closed_.load() == 1) {
        log_->Debugf("QR code channel is closed, exiting QR emitter");
        return;
      }
      const util::Duration lifetime = codes.size() - i == kUsualCodeCount ? first : later;
      if (output_->TrySend(QRChannelItem{kQRCode, {}, codes[i], lifetime}) !=
          util::ChanStatus::kOk) {
        log_->Debugf("Output channel didn't accept code, exiting QR emitter");
        if (ClaimClose()) CloseAndDisconnect();
        return;
      }
      bool unused = false;
      switch (stopQRs_->Recv(wait_, unused, util::Clock::now() + lifetime)) {
        case util::ChanStatus::kTimeout:
          break;
        case util::ChanStatus::kCanceled:
          log_->Debugf("Context is done, stopping QR emitter");
          if (ClaimClose()) CloseAndDisconnect();
          // The next check of `closed` ends the emitter.
          break;
        default:
          log_->Debugf("Got signal to stop QR emitter");
          return;
      }
    }
    if (!ClaimClose()) {
      log_->Debugf("Ran out of QR codes, but channel is already closed");
      return;
    }
    log_->Debugf("Ran out of QR codes, closing channel with status {} and disconnecting client",
                 kQRTimeout);
    output_->Send(QRChannelItem{kQRTimeout, {}, {}, util::Duration{0}});
    CloseAndDisconnect();
  }

  ClientImpl* const cli_;
  util::LoggerPtr log_;
  util::Context ctx_;
  util::Context wait_;
  std::atomic<uint32_t> handlerID_{0};
  std::atomic<uint32_t> closed_{0};
  QRChannel output_;
  std::shared_ptr<util::Channel<bool>> stopQRs_;
};

}  // namespace

const util::Error& ErrQRAlreadyConnected() {
  static const util::Error e = util::Error::New("GetQRChannel must be called before connecting");
  return e;
}

const util::Error& ErrQRStoreContainsID() {
  static const util::Error e = util::Error::New(
      "GetQRChannel can only be called when there's no user ID in the client's Store");
  return e;
}

util::Result<QRChannel> ClientImpl::GetQRChannel(const util::Context& ctx) {
  if (IsConnected()) return ErrQRAlreadyConnected();
  if (Store && Store->GetID().has_value()) return ErrQRStoreContainsID();
  auto state = std::make_shared<QRChannelState>(this, ctx);
  state->SetHandlerID(
      AddEventHandler([state](const events::Event& evt) { state->HandleEvent(evt); }));
  return state->Output();
}

}  // namespace client
