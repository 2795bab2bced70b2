// One client connection as the simulated service sees it: the connection
// header, the frames in both directions (plain during the handshake, sealed
// after it) and a record of everything exchanged. Service features are
// built on its frame send/receive API; tests also use the raw message API
// to cut frames across WebSocket messages however they like.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "socket/frame.h"
#include "socket/frame_assembler.h"
#include "socket/noise_transport.h"
#include "socket/websocket.h"
#include "tools/wasim/latency.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/crypto.h"
#include "util/logger.h"
#include "util/result.h"

namespace wasim {

// The service's side of the Noise handshake: its long-term static key and
// the certificate chain it presents (serialized, sent encrypted).
struct ServerIdentity {
  util::crypto::X25519KeyPair static_key;
  util::Bytes cert_payload;
};

// What the client proved and sent in its last handshake message.
struct HandshakeResult {
  util::crypto::Hash32 client_ephemeral{};
  util::crypto::Hash32 client_static{};
  util::Bytes client_payload;  // serialized client payload
};

enum class Direction { kIn, kOut };

struct FrameRecord {
  Direction dir = Direction::kIn;
  util::Bytes payload;    // as on the wire (sealed once encryption is on)
  bool encrypted = false;
  util::Bytes plaintext;  // for sealed frames that were opened or sealed here
};

class Connection {
 public:
  Connection(uint64_t id, transport::WSConnPtr ws, util::LoggerPtr log);
  // Closes the network connection and waits for the reader.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Delays every frame both ways (see latency.h); call before Start.
  void SetLatency(const Latency& latency);
  void Start();
  uint64_t ID() const { return id_; }
  transport::HeaderMap RequestHeaders() const { return ws_->PeerHeaders(); }

  // Raw WebSocket messages, exactly as given.
  util::Error SendRaw(util::ByteView message);
  util::Error SendText(std::string_view text);

  // Plain frames: 3-byte length, then the payload, as one message.
  util::Error SendFrame(util::ByteView payload);
  // The next complete frame from the client.
  util::Result<transport::Frame> RecvFrame(util::Duration timeout);

  // Runs the responder side of Noise XX over the next frames. Afterwards
  // SendEncrypted/RecvEncrypted seal and open with the transport keys.
  util::Result<HandshakeResult> Handshake(const ServerIdentity& identity, util::Duration timeout);
  bool Encrypted() const;
  // Seals with the next write counter without sending (tests tamper with it).
  util::Result<util::Bytes> Seal(util::ByteView plaintext);
  util::Error SendEncrypted(util::ByteView plaintext);
  util::Result<util::Bytes> RecvEncrypted(util::Duration timeout);

  // Stops (and resumes) reading from the network, so the client's writes
  // back up as they would against a stalled service.
  void PauseReading(bool paused);

  // Sends a close message with the status and closes the connection.
  util::Error Close(uint16_t code);
  // Closes the network connection without a close message.
  void Drop();
  // True once the connection ended (either side); false on timeout.
  bool WaitClosed(util::Duration timeout) const;
  bool Closed() const { return closed_.Done(); }
  // The close status the client sent, if it sent one.
  std::optional<uint16_t> PeerCloseCode() const { return ws_->PeerCloseCode(); }

  // The connection header the client sent in front of its first frame.
  std::optional<util::Bytes> ConnHeader() const;
  // Every binary message received, as received.
  std::vector<util::Bytes> RawMessages() const;
  std::vector<FrameRecord> Records() const;

 private:
  void ReadLoop();
  void OnFrame(transport::Frame f);
  void Record(FrameRecord r);
  util::Error WriteFrameLocked(util::ByteView payload);

  const uint64_t id_;
  transport::WSConnPtr ws_;
  util::LoggerPtr log_;
  util::Context closed_;
  std::thread reader_;

  // Incoming frames; large enough that the reader never waits in practice.
  util::Channel<transport::Frame> frames_{1 << 16};
  transport::FrameAssembler assembler_;
  util::Bytes header_buf_;
  bool header_done_ = false;

  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool paused_ = false;
  bool ending_ = false;

  mutable std::mutex mu_;  // records, raw messages, header, transport
  std::optional<util::Bytes> conn_header_;
  std::vector<util::Bytes> raw_;
  std::vector<FrameRecord> records_;
  std::shared_ptr<transport::NoiseTransport> noise_;
  std::mutex write_mu_;  // seal + send as one step

  // The simulated network delay, when on; destroyed first, so no delayed
  // step runs on a connection being torn down.
  std::unique_ptr<DelayLine> delay_in_;
  std::unique_ptr<DelayLine> delay_out_;
};

}  // namespace wasim
