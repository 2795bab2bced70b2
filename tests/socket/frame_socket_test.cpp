// The frame socket against the simulator's WebSocket server over loopback.
#include "socket/frame_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "tests/expect_ok.h"
#include "tests/socket/log_capture.h"
#include "tests/socket/test_support.h"
#include "tools/wasim/server.h"
#include "types/service_values.h"
#include "util/format.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Pattern;
using testsupport::WithLength;
using transport::Frame;
using transport::FrameSocket;


util::Bytes Concat(std::initializer_list<util::Bytes> parts) {
  util::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Copies the half-open range [from, to). Only `to` is cut down to the buffer's size, so `from`
// must lie within the buffer and not beyond `to`.
util::Bytes Slice(const util::Bytes& b, size_t from, size_t to) {
  return util::Bytes(b.begin() + from, b.begin() + std::min(to, b.size()));
}

// Records calls of the disconnect callback.
struct DisconnectRecorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> calls;
  // The returned function keeps a plain pointer to this recorder, so the recorder has to be alive
  // whenever the socket calls it.
  std::function<void(bool)> Fn() {
    return [this](bool remote) {
      std::lock_guard<std::mutex> lk(mu);
      calls.push_back(remote);
      cv.notify_all();
    };
  }
  // Waits up to 5 seconds for a total of n calls since the start, not n new ones. It is true for a
  // higher number too, so tests that need an exact count look at Calls() afterwards.
  bool WaitCalls(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, 5s, [&] { return calls.size() >= n; });
  }
  std::vector<bool> Calls() {
    std::lock_guard<std::mutex> lk(mu);
    return calls;
  }
};

class FrameSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counted before the server starts, so a server thread that outlives the test shows up in
    // TearDown as well as one of the client's.
    baseline_threads_ = testsupport::ThreadCount();
    auto s = wasim::Server::Start({});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(s).value();
    port_ = server_->Port();
    lines_ = std::make_shared<testsupport::CapturedLines>();
    fs_ = std::make_unique<FrameSocket>(util::ConsoleLogger(lines_, "Socket", false, "DEBUG"));
    fs_->URL = server_->URL();
    fs_->Header.assign(std::begin(transport::kWAConnHeader), std::end(transport::kWAConnHeader));
  }

  void TearDown() override {
    // The fixture's members would be destroyed only after TearDown returns, too late for the
    // checks below, so the connection, the client and the server are released by hand first.
    conn_.reset();
    fs_.reset();
    server_.reset();
    // Nothing left behind: no thread, and the port is closed again.
    EXPECT_TRUE(testsupport::NoThreadsLeft(baseline_threads_))
        << testsupport::ThreadCount() << " threads, " << baseline_threads_ << " before";
    EXPECT_FALSE(
        transport::DialWebSocket(fmt::format("ws://127.0.0.1:{}/ws/chat", port_), {}, {}).ok());
  }

  void ConnectAndAccept() {
    ASSERT_OK(fs_->Connect());
    auto c = server_->Accept(5s);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    conn_ = *c;
  }

  util::Bytes NextFrame() {
    Frame f;
    auto st = fs_->Frames->RecvFor(util::Context::Background(), f, 5s);
    EXPECT_EQ(st, util::ChanStatus::kOk);
    return f.ToVector();
  }

  size_t baseline_threads_ = 0;
  uint16_t port_ = 0;
  std::unique_ptr<wasim::Server> server_;
  std::shared_ptr<testsupport::CapturedLines> lines_;
  std::unique_ptr<FrameSocket> fs_;
  std::shared_ptr<wasim::Connection> conn_;
};

// Each case lists the messages to send and the frames expected out of them, so message borders and
// frame borders vary independently. All cases share one connection: bytes left over from one would
// spoil the next.
TEST_F(FrameSocketTest, ReassemblesFramesCutAnywhereAcrossMessages) {
  ConnectAndAccept();
  const util::Bytes big = Pattern(1000, 3);
  // 1000 bytes of body plus 3 of length make 1003, so the cuts at 300 and 700 give messages of
  // 300, 400 and 303 bytes.
  const util::Bytes big_framed = WithLength(big);
  const util::Bytes a = Pattern(5, 9), b = Pattern(2, 11);
  struct Case {
    const char* name;
    std::vector<util::Bytes> messages;
    std::vector<util::Bytes> frames;
  };
  const std::vector<Case> cases = {
      {"two frames in one message", {Concat({WithLength(a), WithLength(b)})}, {a, b}},
      {"one frame over three messages",
       {Slice(big_framed, 0, 300), Slice(big_framed, 300, 700), Slice(big_framed, 700, big_framed.size())},
       {big}},
      {"one length byte alone", {util::Bytes{0x00}, Concat({util::Bytes{0x00, 0x05}, a})}, {a}},
      {"two length bytes alone", {util::Bytes{0x00, 0x00}, Concat({util::Bytes{0x05}, a})}, {a}},
      {"length split after a whole frame",
       {Concat({WithLength(b), util::Bytes{0x00}}), Concat({util::Bytes{0x00, 0x05}, a})},
       {b, a}},
      {"length complete, body in the next message", {util::Bytes{0x00, 0x00, 0x05}, a}, {a}},
      {"zero-length frames", {Concat({WithLength({}), WithLength(a), WithLength({})})}, {{}, a, {}}},
  };
  const util::Bytes sentinel = Pattern(7, 42);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& m : c.messages) ASSERT_OK(conn_->SendRaw(m));
    // A sentinel frame after each case proves nothing extra was delivered
    // and that the reassembly state ended clean.
    ASSERT_OK(conn_->SendRaw(WithLength(sentinel)));
    for (const auto& want : c.frames) EXPECT_EQ(NextFrame(), want);
    EXPECT_EQ(NextFrame(), sentinel);
  }
  // One line for each message that ends with one or two of the three length bytes: the two cases
  // that send such bytes alone and the one that splits the length after a whole frame. A complete
  // length whose body is still to come is not counted.
  EXPECT_EQ(lines_->Count("Received partial header (report if this happens often)"), 3u);
}

TEST_F(FrameSocketTest, SendsConnectionHeaderOnlyWithTheFirstFrame) {
  fs_->HTTPHeaders["Origin"] = {std::string(service::kWebOrigin)};
  ConnectAndAccept();
  EXPECT_EQ(conn_->RequestHeaders()["Origin"], std::vector<std::string>{std::string(service::kWebOrigin)});
  // A refused frame does not use up the header.
  util::Bytes too_big(transport::kFrameSizeLimit, 0);
  // 16777216 is 2^24, one more than three length bytes can express (0xFFFFFF), so a frame of
  // exactly the limit is already refused.
  util::Error err = fs_->SendFrame(too_big);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.Is(transport::ErrFrameTooLarge()));
  EXPECT_EQ(err.Message(), "frame too large (got 16777216 bytes, max 16777216 bytes)");

  const util::Bytes first = Pattern(10, 1), second = Pattern(20, 2);
  ASSERT_OK(fs_->SendFrame(first));
  ASSERT_OK(fs_->SendFrame(second));
  EXPECT_EQ(conn_->RecvFrame(5s)->ToVector(), first);
  EXPECT_EQ(conn_->RecvFrame(5s)->ToVector(), second);
  // Two messages, not three: the refused frame put nothing on the wire. The first message carries
  // the connection header and the first frame together.
  auto raw = conn_->RawMessages();
  ASSERT_EQ(raw.size(), 2u);
  util::Bytes header(std::begin(transport::kWAConnHeader), std::end(transport::kWAConnHeader));
  EXPECT_EQ(raw[0], Concat({header, WithLength(first)}));
  EXPECT_EQ(raw[1], WithLength(second));
  EXPECT_EQ(conn_->ConnHeader(), header);
}

TEST_F(FrameSocketTest, SendsTheLargestFrame) {
  ConnectAndAccept();
  // 16777215 bytes, the highest value a three-byte length can hold.
  util::Bytes largest = Pattern(transport::kFrameSizeLimit - 1, 5);
  ASSERT_OK(fs_->SendFrame(largest));
  auto got = conn_->RecvFrame(20s);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->size(), largest.size());
  EXPECT_TRUE(std::equal(largest.begin(), largest.end(), got->data()));
}

TEST_F(FrameSocketTest, WriteDeadlineBreaksAStalledConnection) {
  DisconnectRecorder rec;
  fs_->SetOnDisconnect(rec.Fn());
  ConnectAndAccept();
  conn_->PauseReading(true);
  fs_->WriteTimeout = 200ms;
  // Larger than the loopback buffers: a write that nobody reads cannot end.
  util::Bytes big(transport::kFrameSizeLimit - 1, 1);
  util::Error err;
  // SendFrame returns once a frame is queued, so the timeout may surface on a later call than the
  // one whose write stalled. The loop stops at the first error and gives up after eight frames,
  // about 128 MiB.
  for (int i = 0; i < 8 && err.ok(); ++i) err = fs_->SendFrame(big);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), "websocket write timed out");
  // The broken connection is noticed by the read pump, which closes it.
  ASSERT_TRUE(rec.WaitCalls(1));
  // The timeout arises on the client's side, yet the flag is true: the connection counts as lost,
  // not as ended by a call to Close.
  EXPECT_EQ(rec.Calls(), std::vector<bool>{true});
  EXPECT_FALSE(fs_->IsConnected());
  EXPECT_EQ(lines_->Count("Error reading from websocket: "), 1u);
}

// SendFrame returns once the frame is queued; a close right after must
// still let every queued frame out first, in order (the last
// acknowledgements before a Stop are among them).
TEST_F(FrameSocketTest, QueuedFramesLeaveInOrderBeforeTheClose) {
  ConnectAndAccept();
  conn_->PauseReading(true);
  std::vector<util::Bytes> sent;
  // Bodies grow from 1 byte to 80501 bytes (1 + 23 * 3500), close to 1 MB in all, queued while the
  // server is not reading.
  for (int i = 0; i < 24; ++i) {
    // Sizes across the write block, so some frames take several writes.
    sent.push_back(Pattern(1 + static_cast<size_t>(i) * 3500, static_cast<uint8_t>(i)));
    ASSERT_OK(fs_->SendFrame(sent.back()));
  }
  // Close runs on its own thread so that this one is free to resume the server's reading and to
  // receive. A close that waits for the queue to drain would otherwise block the very reader it
  // depends on.
  std::thread closer([&] { fs_->Close(1000); });
  conn_->PauseReading(false);
  for (size_t i = 0; i < sent.size(); ++i) {
    auto got = conn_->RecvFrame(10s);
    ASSERT_TRUE(got.ok()) << "frame " << i << ": " << got.error().Message();
    EXPECT_EQ(got->ToVector(), sent[i]) << "frame " << i;
  }
  closer.join();
  ASSERT_TRUE(conn_->WaitClosed(5s));
  EXPECT_EQ(conn_->PeerCloseCode(), std::optional<uint16_t>(1000));
}

TEST_F(FrameSocketTest, RefusesUseWhileClosedOrAlreadyOpen) {
  EXPECT_TRUE(fs_->SendFrame(Pattern(3)).Is(transport::ErrSocketClosed()));
  EXPECT_FALSE(fs_->IsConnected());
  EXPECT_FALSE(fs_->Context().has_value());
  ConnectAndAccept();
  EXPECT_TRUE(fs_->IsConnected());
  EXPECT_TRUE(fs_->Connect().Is(transport::ErrSocketAlreadyOpen()));
  EXPECT_TRUE(fs_->IsConnected());
}

TEST_F(FrameSocketTest, DialFailureLeavesNothingOpen) {
  FrameSocket other(util::NoopLogger());
  // A port that was free a moment ago: nobody listens there.
  uint16_t dead_port;
  {
    // Port 0 lets the system choose a free port. The listener lives only in this block, so the
    // port is closed again before the dial below.
    auto l = transport::ListenWebSocket("127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    dead_port = (*l)->Port();
  }
  other.URL = fmt::format("ws://127.0.0.1:{}/ws/chat", dead_port);
  util::Error err = other.Connect();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message().rfind("couldn't dial whatsapp web websocket: ", 0), 0u) << err.Message();
  EXPECT_FALSE(other.IsConnected());
  EXPECT_FALSE(other.Context().has_value());
}

TEST_F(FrameSocketTest, DropsMessagesThatAreNotBinary) {
  ConnectAndAccept();
  ASSERT_OK(conn_->SendText("hello"));
  const util::Bytes f = Pattern(4);
  ASSERT_OK(conn_->SendRaw(WithLength(f)));
  // Frames come in order, so if this one is the first to arrive, the text message was dropped and
  // not delivered, and the connection survived it.
  EXPECT_EQ(NextFrame(), f);
  // Type 1 is the WebSocket opcode for text.
  EXPECT_EQ(lines_->Count("Got unexpected websocket message type 1"), 1u);
}

TEST_F(FrameSocketTest, CloseEndsTheConnectionAndReportsWhoEndedIt) {
  struct Case {
    const char* name;
    std::function<void(FrameSocket&, wasim::Connection&)> end;
    bool remote;
    std::optional<uint16_t> code_seen_by_server;
    const char* log;  // a line the client must log
  };
  const Case cases[] = {
      {"client closes with 1000", [](FrameSocket& fs, wasim::Connection&) { fs.Close(1000); },
       false, 1000, nullptr},
      {"server closes with 4001",
       [](FrameSocket&, wasim::Connection& c) { EXPECT_OK(c.Close(4001)); }, true,
       4001,  // the client answers with the same status
       "Server closed websocket with status 4001/"},
      {"connection lost", [](FrameSocket&, wasim::Connection& c) { c.Drop(); }, true, std::nullopt,
       "Error reading from websocket: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new log and a new socket for each case, so the counts below cover that case alone. They
    // replace the ones made in SetUp.
    lines_ = std::make_shared<testsupport::CapturedLines>();
    fs_ = std::make_unique<FrameSocket>(util::ConsoleLogger(lines_, "Socket", false, "DEBUG"));
    fs_->URL = server_->URL();
    DisconnectRecorder rec;
    fs_->SetOnDisconnect(rec.Fn());
    ConnectAndAccept();
    // Copied while the connection is open; this copy must then be seen as done once the connection
    // has ended.
    util::Context ctx = *fs_->Context();
    c.end(*fs_, *conn_);
    ASSERT_TRUE(rec.WaitCalls(1));
    // The flag is false only for the client's own Close; a close by the server and a lost
    // connection both give true.
    EXPECT_EQ(rec.Calls(), std::vector<bool>{c.remote});
    EXPECT_TRUE(ctx.Done());
    EXPECT_FALSE(fs_->IsConnected());
    EXPECT_TRUE(fs_->SendFrame(Pattern(2)).Is(transport::ErrSocketClosed()));
    ASSERT_TRUE(conn_->WaitClosed(5s));
    EXPECT_EQ(conn_->PeerCloseCode(), c.code_seen_by_server);
    if (c.log) {
      EXPECT_EQ(lines_->Count(c.log), 1u) << c.log;
    } else {
      // An orderly close is no read error.
      EXPECT_EQ(lines_->Count("Error reading from websocket"), 0u);
    }
    // Closing again does nothing and reports nothing.
    fs_->Close(0);
    fs_->Close(1000);
    // Released while rec is still alive, because the callback points into it, and before the last
    // count, so that a callback raised by the destructor would be noticed.
    fs_.reset();
    EXPECT_EQ(rec.Calls().size(), 1u);
    conn_.reset();
  }
}

}  // namespace
