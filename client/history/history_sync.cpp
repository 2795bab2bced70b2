// The history room: the history-sync blobs the own phone uploads after
// linking. Notices queue up (at most 32) and one loop handles them one at a
// time: download, bounded inflation, decoding, then push names and message
// secrets stored on tasks of their own and a HistorySync event.
//
// Files: history_sync.cpp (queue, loop, one notice), push_names.cpp,
// inflate.* (bounded zlib), history_state.h.
#include "client/client_impl.h"
#include "client/history/inflate.h"
#include "client/stack_trace.h"
#include "types/events/history.h"

namespace client {

namespace {

// Collects a download in memory up to a bound.
class BoundedSink final : public media::MediaSink {
 public:
  // The bound is inclusive. With max 100 and 90 bytes collected, a piece of 10 is accepted and a
  // piece of 11 is refused.
  explicit BoundedSink(size_t max) : max_(max) {}
  // Drops what was collected, so the bound counts from zero again.
  util::Error Reset() override {
    data.clear();
    return {};
  }
  // A piece that would pass the bound is refused whole, before anything is appended, so data never
  // holds more than max_ bytes.
  util::Error Write(util::ByteView piece) override {
    if (data.size() + piece.size() > max_) {
      return util::NewError("history sync blob is larger than {} bytes", max_);
    }
    data.insert(data.end(), piece.begin(), piece.end());
    return {};
  }
  util::Bytes data;

 private:
  size_t max_;
};

}  // namespace

// Copies the notice, since it is handled after the caller's reference may be gone. The call blocks
// while the queue is full and gives up when lifetime_ ends.
void ClientImpl::queueHistorySyncNotification(
    const WAWebProtobufsE2E::HistorySyncNotification& notice) {
  auto item = std::make_shared<const WAWebProtobufsE2E::HistorySyncNotification>(notice);
  if (historyState.historySyncNotifications->Send(lifetime_, std::move(item)) !=
      util::ChanStatus::kOk) {
    return;
  }
  // The item is queued before the flag is tried. If the exchange fails, a loop is still marked as
  // running and will either receive the item or see it in its check on exit. If it succeeds, this
  // call alone starts the loop.
  bool expected = false;
  if (historyState.historySyncHandlerStarted.compare_exchange_strong(expected, true)) {
    startLoop([this] { handleHistorySyncNotificationLoop(); });
  }
}

void ClientImpl::handleHistorySyncNotificationLoop() {
  auto queue = historyState.historySyncNotifications;
  // The try block surrounds the whole loop, so an exception ends it. The notice that threw is not
  // tried again; those still queued are left to the restart below.
  try {
    HistoryState::Notice notice;
    while (queue->Recv(lifetime_, notice) == util::ChanStatus::kOk) {
      handleHistorySyncNotification(lifetime_, *notice);
      if (historyState.afterNotification) historyState.afterNotification(*notice);
    }
  } catch (const std::exception& e) {
    Log->Errorf("History sync handler panicked: {}\n{}", e.what(), CurrentStackTrace());
  }
  // The flag must be cleared before the queue size is read. A producer that queued while the flag
  // was set has not started a loop, so its item is caught here; one that comes later finds the
  // flag clear and starts a loop itself. Should both try, the exchange lets one win.
  historyState.historySyncHandlerStarted.store(false);
  if (lifetime_.Done() || queue->Size() == 0) return;
  bool expected = false;
  if (historyState.historySyncHandlerStarted.compare_exchange_strong(expected, true)) {
    Log->Warnf("New history sync notifications appeared after loop stopped, restarting loop...");
    startLoop([this] { handleHistorySyncNotificationLoop(); });
  }
}

void ClientImpl::handleHistorySyncNotification(
    const util::Context& ctx, const WAWebProtobufsE2E::HistorySyncNotification& notice) {
  // Read once, so the download and the inflation of one notice use the same bound even if the
  // setting changes meanwhile.
  const size_t max = historyState.maxHistorySize.load();
  BoundedSink blob(max);
  if (util::Error err = DownloadToSink(ctx, media::Downloadable::FromProto(notice), blob);
      !err.ok()) {
    Log->Errorf("Failed to download history sync data: {}", err);
    return;
  }
  bool header_error = false;
  auto inflated = history::InflateBounded(blob.data, max, &header_error);
  // Assigning a fresh object releases the compressed bytes before decoding; clear() would keep the
  // buffer allocated.
  blob.data = util::Bytes();
  if (!inflated.ok()) {
    if (header_error) {
      Log->Errorf("Failed to create zlib reader for history sync data: {}", inflated.error());
    } else {
      Log->Errorf("Failed to decompress history sync data: {}", inflated.error());
    }
    return;
  }
  // Shared ownership keeps the decoded chunk alive for both the background task and the event,
  // whichever finishes last. Both see the same object, so neither should modify it.
  auto data = std::make_shared<WAWebProtobufsHistorySync::HistorySync>();
  if (!data->ParseFromString(*inflated)) {
    Log->Errorf("Failed to unmarshal history sync data: {}",
                "proto: cannot parse invalid wire-format data");
    return;
  }
  *inflated = std::string();
  Log->Debugf("Received history sync (type {}, chunk {})",
              WAWebProtobufsHistorySync::HistorySync::HistorySyncType_Name(data->synctype()),
              data->chunkorder());
  if (data->synctype() == WAWebProtobufsHistorySync::HistorySync::PUSH_NAME) {
    (void)submitTask([this, data] {
      handleHistoricalPushNames(util::Context::Background(), data->pushnames());
    });
  } else if (data->conversations_size() > 0) {
    (void)submitTask([this, data] {
      storeHistoricalMessageSecrets(util::Context::Background(), data->conversations());
    });
  }
  events::HistorySync evt;
  evt.Data = data;
  // The event does not wait for the task submitted above, so a handler can't count on the push
  // names or message secrets being stored yet.
  dispatchEvent(evt);
}

}  // namespace client
