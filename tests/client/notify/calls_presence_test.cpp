// Calls, presence and chat state as wasim sends them to a logged-in client:
// the event each kind becomes, and which nodes are acknowledged.
#include <fmt/format.h>

#include <mutex>

#include "tests/client/client_test_support.h"
#include "tests/expect_ok.h"
#include "tools/wasim/notifications.h"
#include "types/events/call.h"
#include "types/events/identity.h"

namespace clienttest {
namespace {

const types::JID kPeer = types::NewJID("6282222222222", types::kDefaultUserServer);
const types::JID kGroup = types::NewJID("120363000000000001", types::kGroupServer);

// duration_cast drops the fraction of a second, so the tests compare whole Unix seconds, the unit
// in which the nodes carry their times.
int64_t Unix(types::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

template <class E>
std::string Base(const E& e) {
  return fmt::format("from={} creator={} id={} t={} data={}", e.From, e.CallCreator, e.CallID,
                     !types::IsZeroTime(e.Timestamp), e.Data ? e.Data->Tag : "<none>");
}

// One line per event, with the fields the node sets.
std::string Describe(const events::Event& e) {
  // As gives a null pointer when the event is of another type, so the first branch that matches
  // decides the line. Offer, accept, preaccept and transport also print the remote platform and
  // version.
  if (auto* c = events::As<events::CallOffer>(e))
    return fmt::format("CallOffer {} {}/{}", Base(*c), c->RemotePlatform, c->RemoteVersion);
  if (auto* c = events::As<events::CallAccept>(e))
    return fmt::format("CallAccept {} {}/{}", Base(*c), c->RemotePlatform, c->RemoteVersion);
  if (auto* c = events::As<events::CallPreAccept>(e))
    return fmt::format("CallPreAccept {} {}/{}", Base(*c), c->RemotePlatform, c->RemoteVersion);
  if (auto* c = events::As<events::CallTransport>(e))
    return fmt::format("CallTransport {} {}/{}", Base(*c), c->RemotePlatform, c->RemoteVersion);
  if (auto* c = events::As<events::CallOfferNotice>(e))
    return fmt::format("CallOfferNotice {} media={} type={}", Base(*c), c->Media, c->Type);
  if (auto* c = events::As<events::CallRelayLatency>(e))
    return fmt::format("CallRelayLatency {}", Base(*c));
  if (auto* c = events::As<events::CallTerminate>(e))
    return fmt::format("CallTerminate {} reason={}", Base(*c), c->Reason);
  if (auto* c = events::As<events::CallReject>(e)) return fmt::format("CallReject {}", Base(*c));
  // Prints the tag of the node kept in the event and its number of children. That count is what
  // tells a single unrecognised child from a call node that holds two.
  if (auto* c = events::As<events::UnknownCallEvent>(e))
    return fmt::format("UnknownCallEvent {} children={}", c->Node->Tag,
                       c->Node->GetChildren().size());
  if (auto* p = events::As<events::Presence>(e))
    return fmt::format("Presence {} unavailable={} last={}", p->From, p->Unavailable,
                       Unix(p->LastSeen));
  if (auto* p = events::As<events::ChatPresence>(e))
    return fmt::format("ChatPresence {} sender={} group={} state={} media={}", p->Chat, p->Sender,
                       p->IsGroup, p->State, p->Media);
  // An empty line marks an event these tests do not look at. The handler in SetUp drops it, so
  // events raised by the login cannot be mistaken for the answer to a node.
  return "";
}

class CallsPresenceTest : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    client = MakeClient();
    // Registered before ConnectAndLogin, so no event of the session is missed. The line is built
    // before mu is taken, which keeps the lock down to the push.
    client->AddEventHandler([this](const events::Event& e) {
      std::string d = Describe(e);
      if (d.empty()) return;
      {
        std::lock_guard<std::mutex> lk(mu);
        seen.push_back(std::move(d));
      }
      // Signalled after the lock is released, so a woken test does not have to wait for mu again.
      cv.notify_all();
    });
    ConnectAndLogin();
  }

  // Sends the node and returns the event it became (waits for one).
  std::string Deliver(const binary::Node& node) {
    // Clearing before the send ties the answer to this node. The lock must be free during
    // SendNode, because the handler needs mu to record the event. An event that arrives before the
    // wait starts is not lost: wait_for tests the predicate first.
    std::unique_lock<std::mutex> lk(mu);
    seen.clear();
    lk.unlock();
    EXPECT_OK(service->SendNode(node));
    lk.lock();
    if (!cv.wait_for(lk, 5s, [&] { return !seen.empty(); })) return "<none>";
    return seen.front();
  }
  // The client's acknowledgement of the node with this id, if it came.
  bool Acked(const std::string& cls, const std::string& id) {
    // Class and id must both match, so the acknowledgement of another kind of node does not count.
    // The result is false when none turns up within five seconds.
    return service
        ->WaitForNode(
            [&](const binary::Node& n) {
              return n.Tag == "ack" && Attr(n, "class") == cls && Attr(n, "id") == id;
            },
            5s)
        .has_value();
  }

  // Guards seen, which the event handler fills and the test body reads. Both cv waits use this
  // mutex as well.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
};

TEST_F(CallsPresenceTest, EveryCallKindBecomesItsEventAndIsAcknowledged) {
  // The peer is both sender and creator, so the eight recognised kinds share this prefix and
  // differ only in the data tag and the fields after it. The unknown kind does not use it, since
  // its line describes the whole node.
  const std::string base = fmt::format("from={} creator={} id=C1 t=true", kPeer, kPeer);
  struct Case {
    binary::Node node;
    std::string want;
  } cases[] = {
      {wasim::CallNode(kPeer, "offer", "C1"),
       "CallOffer " + base + " data=offer android/2.24.1.1"},
      {wasim::CallNode(kPeer, "offer_notice", "C1", {{"media", "video"}, {"type", "group"}}),
       "CallOfferNotice " + base + " data=offer_notice media=video type=group"},
      {wasim::CallNode(kPeer, "relaylatency", "C1"), "CallRelayLatency " + base + " data=relaylatency"},
      {wasim::CallNode(kPeer, "accept", "C1"),
       "CallAccept " + base + " data=accept android/2.24.1.1"},
      {wasim::CallNode(kPeer, "preaccept", "C1"),
       "CallPreAccept " + base + " data=preaccept android/2.24.1.1"},
      {wasim::CallNode(kPeer, "transport", "C1"),
       "CallTransport " + base + " data=transport android/2.24.1.1"},
      {wasim::CallNode(kPeer, "terminate", "C1", {{"reason", "timeout"}}),
       "CallTerminate " + base + " data=terminate reason=timeout"},
      {wasim::CallNode(kPeer, "reject", "C1"), "CallReject " + base + " data=reject"},
      {wasim::CallNode(kPeer, "video_upgrade", "C1"), "UnknownCallEvent call children=1"},
  };
  // An offer alone is recognised, but with a terminate beside it the node has no single kind. It
  // must then be reported whole, as an unknown call with children=2, and still be acknowledged.
  binary::Node two = wasim::CallNode(kPeer, "offer", "C1");
  binary::Nodes children = two.GetChildren();
  children.push_back(binary::Node{"terminate", {}, nullptr});
  two.Content = std::move(children);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Deliver(c.node), c.want);
    EXPECT_TRUE(Acked("call", Attr(c.node, "id")));
  }
  EXPECT_EQ(Deliver(two), "UnknownCallEvent call children=2");
  EXPECT_TRUE(Acked("call", Attr(two, "id")));
  EXPECT_TRUE(client->IsConnected());
}

// A last value of "deny" or an empty one gives last=0. The unknown type "probe" logs a warning and
// counts as available. Without a participant the chat is also the sender; in the group the
// participant is.
TEST_F(CallsPresenceTest, PresenceAndChatStateBecomeEventsWithoutAcknowledgement) {
  struct Case {
    binary::Node node;
    std::string want;
  } cases[] = {
      {wasim::PresenceNode(kPeer, "", "1700000000"),
       fmt::format("Presence {} unavailable=false last=1700000000", kPeer)},
      {wasim::PresenceNode(kPeer, "unavailable", "deny"),
       fmt::format("Presence {} unavailable=true last=0", kPeer)},
      {wasim::PresenceNode(kPeer, "probe", ""),
       fmt::format("Presence {} unavailable=false last=0", kPeer)},
      {wasim::ChatStateNode(kPeer, {}, "composing"),
       fmt::format("ChatPresence {} sender={} group=false state=composing media=", kPeer, kPeer)},
      {wasim::ChatStateNode(kGroup, kPeer, "paused", "audio"),
       fmt::format("ChatPresence {} sender={} group=true state=paused media=audio", kGroup,
                   kPeer)},
      // An unknown state is still reported, after a warning.
      {wasim::ChatStateNode(kPeer, {}, "recording"),
       fmt::format("ChatPresence {} sender={} group=false state=recording media=", kPeer, kPeer)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Deliver(c.node), c.want);
  }
  EXPECT_TRUE(logs->Contains("Unrecognized chat presence state recording"));
  EXPECT_TRUE(logs->Contains(fmt::format("Unrecognized presence type 'probe' in presence event from {}", kPeer)));
  // A missing acknowledgement cannot be waited for, so the nodes received so far are counted once
  // all six events have been reported.
  EXPECT_EQ(service->CountNodes([](const binary::Node& n) {
              return n.Tag == "ack" && (Attr(n, "class") == "presence" || Attr(n, "class") == "chatstate");
            }),
            0u);
}

TEST_F(CallsPresenceTest, MalformedPresenceAndChatStateAreLoggedAndDropped) {
  // Each of the four nodes breaks one rule: no sender, a last value that is not a number, a group
  // chat state without a participant, and two states in one node.
  binary::Node no_from{"presence", {{"last", "12"}}, nullptr};
  binary::Node bad_last = wasim::PresenceNode(kPeer, "", "soon");
  binary::Node group_without_participant = wasim::ChatStateNode(kGroup, {}, "composing");
  binary::Node two_states = wasim::ChatStateNode(kPeer, {}, "composing");
  two_states.Content = binary::Nodes{binary::Node{"composing", {}, nullptr},
                                     binary::Node{"paused", {}, nullptr}};
  binary::Node marker = wasim::PresenceNode(kPeer, "unavailable", "");
  for (const auto* n : {&no_from, &bad_last, &group_without_participant, &two_states, &marker}) {
    ASSERT_OK(service->SendNode(*n));
  }
  // Nodes are handled in order: once the marker is reported, the four
  // before it were handled, and none became an event.
  std::unique_lock<std::mutex> lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return !seen.empty(); }));
  // The whole list is compared, so an event made from any earlier node would stand before the
  // marker's line and fail the test.
  EXPECT_EQ(seen, std::vector<std::string>{
                      fmt::format("Presence {} unavailable=true last=0", kPeer)});
  EXPECT_TRUE(logs->Contains("Error parsing presence event: "));
  EXPECT_TRUE(logs->Contains("Failed to parse chat state update: "));
  // The previous check could be met by the group node alone. This longer text belongs to the node
  // with two states, and the 2 is its number of children.
  EXPECT_TRUE(logs->Contains(
      "Failed to parse chat state update: unexpected number of children in element (2)"));
  EXPECT_TRUE(client->IsConnected());
}

}  // namespace
}  // namespace clienttest
