// Requests against wasim: ids, answers, errors, time-outs and the one resend
// over a new connection. Plus the matching rules of the request errors.
#include <atomic>
#include <regex>

#include "binary/errors.h"
#include "tests/client/client_test_support.h"
#include "tests/expect_ok.h"

namespace clienttest {
namespace {

// Sends info queries through sendIQ and checks both what the caller gets back and what the service
// saw on the wire. Each connected test uses its own "test:" namespace, so that the service's IQ
// handler can pick out that one request and leave the client's own traffic to the default answer,
// and so that node counts cover only the test's requests. The handler's action decides the
// outcome: an answer, silence, or a dropped connection. The RequestErrors tests at the end need no
// client and pin down which error values match each other.
bool HasXmlns(const binary::Node& n, const std::string& xmlns) {
  if (n.Tag != "iq") return false;
  const binary::Value* v = n.Attrs.Find("xmlns");
  return v && v->AsString() && *v->AsString() == xmlns;
}

// Gives an empty string both for a missing attribute and for one that is not stored as a string,
// such as a JID.
std::string Attr(const binary::Node& n, const char* name) {
  const binary::Value* v = n.Attrs.Find(name);
  return v && v->AsString() ? *v->AsString() : std::string();
}

// Builds the plain get request that the tests share; they set Content, Timeout, NoRetry or Context
// on the result where they need more.
client::InfoQuery Query(const std::string& xmlns) {
  client::InfoQuery q;
  q.Namespace = xmlns;
  q.Type = client::InfoQueryType::kGet;
  q.To = types::ServerJID();
  return q;
}

TEST_F(ClientFixture, RequestIDsEndInOneAndTwo) {
  // An unpaired device sends nothing on its own, so its first two requests
  // are the test's.
  client = MakeClient(/*paired=*/false);
  ASSERT_OK(client->Connect());
  ASSERT_TRUE(service->WaitHandshakes(1, 5s));
  ASSERT_TRUE(client->sendIQ(Query("test:a")).ok());
  ASSERT_TRUE(client->sendIQ(Query("test:b")).ok());
  auto a = service->WaitForNode([](const binary::Node& n) { return HasXmlns(n, "test:a"); }, 1s);
  auto b = service->WaitForNode([](const binary::Node& n) { return HasXmlns(n, "test:b"); }, 1s);
  ASSERT_TRUE(a && b);
  std::smatch m;
  // id_a has to stay a named variable: the match results in m point into it and are read again
  // below.
  std::string id_a = Attr(*a, "id"), id_b = Attr(*b, "id");
  // The capture group holds everything before the final counter. An id of "12.345-1" leaves
  // "12.345-" in m[1], so the second request must be "12.345-2": same prefix, next number.
  ASSERT_TRUE(std::regex_match(id_a, m, std::regex(R"((\d{1,3}\.\d{1,3}-)1)"))) << id_a;
  EXPECT_EQ(id_b, m[1].str() + "2");
  EXPECT_EQ(Attr(*a, "type"), "get");
  // Compared as a JID, since Attr only returns values stored as strings.
  EXPECT_EQ(*a->Attrs.Find("to")->AsJID(), types::ServerJID());
  EXPECT_FALSE(a->Attrs.Contains("target"));
}

// A request whose lists the wire cannot count (they can follow outside
// input: devices, group members) is refused with an error; nothing is sent
// and the connection serves the next request.
TEST_F(ClientFixture, ARequestTooLargeForTheWireIsRefused) {
  client = MakeClient();
  ConnectAndLogin();
  client::InfoQuery big = Query("test:big");
  // The oversized list is nested one level down, inside a single "list" child, so the refusal has
  // to come from encoding the whole tree and not just from looking at the top-level content.
  big.Content =
      binary::Nodes{binary::Node{"list", {}, binary::Nodes(70000, binary::Node{"user", {}, {}})}};
  auto res = client->sendIQ(std::move(big));
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(binary::ErrListTooLarge())) << res.error().Message();
  EXPECT_NE(res.error().Message().find("list is too large: 70000"), std::string::npos)
      << res.error().Message();
  ASSERT_TRUE(client->sendIQ(Query("test:after")).ok());
  // Counted only after the next request was answered. Had the big one gone out, it would have
  // arrived before that one and would be counted here.
  EXPECT_EQ(service->CountNodes([](const binary::Node& n) { return HasXmlns(n, "test:big"); }), 0u);
  EXPECT_TRUE(client->IsConnected());
}

TEST_F(ClientFixture, ErrorAnswerMatchesTheNotFoundConstant) {
  service->SetIQHandler([](const binary::Node& iq) {
    if (!HasXmlns(iq, "test:missing")) return wasim::IQAction::Default();
    return wasim::IQAction::Answer(binary::Node{
        "iq",
        {{"type", "error"}},
        binary::Nodes{binary::Node{"error", {{"code", "404"}, {"text", "item-not-found"}}, {}}}});
  });
  client = MakeClient();
  ConnectAndLogin();
  auto res = client->sendIQ(Query("test:missing"));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "info query returned status 404: item-not-found");
  // Matching takes the code and the text together, so an answer of 404 with item-not-found equals
  // this constant but not the forbidden one.
  EXPECT_TRUE(res.error().Is(client::ErrIQItemNotFound()));
  EXPECT_FALSE(res.error().Is(client::ErrIQForbidden()));
  const client::IQError* iq = client::AsIQError(res.error());
  ASSERT_NE(iq, nullptr);
  // The parsed error keeps the whole answer and its error child, so callers can inspect details
  // beyond the code and text.
  ASSERT_TRUE(iq->RawNode && iq->ErrorNode);
  EXPECT_EQ(iq->RawNode->Tag, "iq");
  EXPECT_EQ(iq->ErrorNode->Tag, "error");
}

TEST_F(ClientFixture, NonIQAnswerIsAnUnexpectedResponse) {
  service->SetIQHandler([](const binary::Node& iq) {
    if (!HasXmlns(iq, "test:odd")) return wasim::IQAction::Default();
    // The tag is still "iq"; what makes the answer unexpected is a type that is neither result nor
    // error.
    return wasim::IQAction::Answer(binary::Node{"iq", {{"type", "weird"}}, {}});
  });
  client = MakeClient();
  ConnectAndLogin();
  auto res = client->sendIQ(Query("test:odd"));
  ASSERT_FALSE(res.ok());
  // rfind with position 0 can only match at the start, so this is a prefix check; the rest of the
  // message is the answer's XML.
  EXPECT_EQ(res.error().Message().rfind("info query returned unexpected response: <iq", 0), 0u)
      << res.error().Message();
}

TEST_F(ClientFixture, InterruptedRequestIsResentOnceAfterReconnect) {
  // Atomic because the service's handler counts on another thread while the test thread reads it.
  std::atomic<int> seen{0};
  auto stop = StopAtExit();
  service->SetIQHandler([&](const binary::Node& iq) {
    if (!HasXmlns(iq, "test:retry")) return wasim::IQAction::Default();
    // fetch_add returns the old value: the first arrival sees 0 and loses its connection, the
    // second sees 1 and is answered. Hence two arrivals and two handshakes below.
    if (seen.fetch_add(1) == 0) return wasim::IQAction::Drop();
    return wasim::IQAction::Answer(binary::Node{"iq", {{"type", "result"}}, binary::Nodes{{"ok", {}, {}}}});
  });
  client = MakeClient();
  ConnectAndLogin();
  auto res = client->sendIQ(Query("test:retry"));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_TRUE(res->GetOptionalChildByTag("ok").has_value());
  EXPECT_EQ(seen.load(), 2);
  EXPECT_EQ(service->Handshakes(), 2);
  // The same request (same id) went out on both connections.
  std::vector<std::string> ids;
  for (const auto& r : service->Records()) {
    // kIn selects nodes the service received, so its own answers are not counted as copies of the
    // request.
    if (r.dir == wasim::Direction::kIn && HasXmlns(r.node, "test:retry")) ids.push_back(Attr(r.node, "id"));
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]);
}

TEST_F(ClientFixture, InterruptedRequestFailsWhenReconnectIsTooSlow) {
  service->SetIQHandler([](const binary::Node& iq) {
    return HasXmlns(iq, "test:slow") ? wasim::IQAction::Drop() : wasim::IQAction::Default();
  });
  client = MakeClient();
  // With no reconnect, the interrupted request can only wait out RequestRetryWait and fail. The
  // wait is cut to 300ms to keep the test short.
  client->EnableAutoReconnect = false;
  client->Timings.RequestRetryWait = 300ms;
  ConnectAndLogin();
  auto res = client->sendIQ(Query("test:slow"));
  ASSERT_FALSE(res.ok());
  // The match goes by the action text, so the target can be built without a node.
  EXPECT_TRUE(res.error().Is(client::NewDisconnectedError("info query", nullptr)));
  EXPECT_EQ(res.error().Message(), "websocket disconnected before info query returned response");
  EXPECT_EQ(service->CountNodes([](const binary::Node& n) { return HasXmlns(n, "test:slow"); }), 1u);
}

TEST_F(ClientFixture, NoRetryRequestFailsOnDisconnect) {
  service->SetIQHandler([](const binary::Node& iq) {
    return HasXmlns(iq, "test:noretry") ? wasim::IQAction::Drop() : wasim::IQAction::Default();
  });
  client = MakeClient();
  ConnectAndLogin();
  auto q = Query("test:noretry");
  // Auto reconnect stays on here, so NoRetry alone is what keeps the request from going out again.
  q.NoRetry = true;
  auto res = client->sendIQ(q);
  ASSERT_FALSE(res.ok());
  auto* de = res.error().As<client::DisconnectedError>();
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(de->Action, "info query");
  ASSERT_TRUE(de->Node);
  // xmlstreamend is the node for a connection that just ended, as opposed to a stream:error sent
  // by the service.
  EXPECT_EQ(de->Node->Tag, "xmlstreamend");
  // A wrong resend would go out over the new connection, so the count is taken only after the
  // second Connected event.
  ASSERT_TRUE(rec->Wait(kConnected, 2));  // the connection itself comes back
  EXPECT_EQ(service->CountNodes([](const binary::Node& n) { return HasXmlns(n, "test:noretry"); }), 1u);
}

TEST_F(ClientFixture, RequestInterruptedByAuthStreamErrorIsNotResent) {
  service->SetIQHandler([](const binary::Node& iq) {
    return HasXmlns(iq, "test:auth") ? wasim::IQAction::Ignore() : wasim::IQAction::Default();
  });
  client = MakeClient();
  ConnectAndLogin();
  // sendIQ blocks this thread, so another one has to break the connection. It first waits until
  // the service has the request, otherwise the stream error could come before there is anything to
  // interrupt.
  std::thread killer([&] {
    service->WaitForNode([](const binary::Node& n) { return HasXmlns(n, "test:auth"); }, 5s);
    EXPECT_OK(service->SendStreamError("401"));
  });
  auto res = client->sendIQ(Query("test:auth"));
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  killer.join();
  ASSERT_FALSE(res.ok());
  auto* de = res.error().As<client::DisconnectedError>();
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(de->Action, "info query");
  ASSERT_TRUE(de->Node);
  EXPECT_EQ(de->Node->Tag, "stream:error");
  // There is no event for "nothing was resent", so the test leaves some time for a wrong resend to
  // show up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(service->CountNodes([](const binary::Node& n) { return HasXmlns(n, "test:auth"); }), 1u);
}

TEST_F(ClientFixture, RequestTimesOutOrEndsWithItsContext) {
  service->SetIQHandler([](const binary::Node& iq) {
    return HasXmlns(iq, "test:silent") ? wasim::IQAction::Ignore() : wasim::IQAction::Default();
  });
  client = MakeClient();
  ConnectAndLogin();

  auto q = Query("test:silent");
  q.Timeout = 200ms;
  auto start = util::Clock::now();
  auto res = client->sendIQ(q);
  ASSERT_FALSE(res.ok());
  // The request's own Timeout gives ErrIQTimedOut. A context that ends first gives the context's
  // error instead, as the next two requests show.
  EXPECT_TRUE(res.error().Is(client::ErrIQTimedOut()));
  EXPECT_EQ(res.error().Message(), "info query timed out");
  // Only the lower bound is checked, since a loaded machine may take longer.
  EXPECT_GE(util::Clock::now() - start, 200ms);

  auto q2 = Query("test:silent");
  q2.Context = util::Context::WithTimeout(util::Context::Background(), 150ms);
  res = client->sendIQ(q2);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(util::ErrDeadlineExceeded()));

  auto ctx = util::Context::WithCancel(util::Context::Background());
  // The thread holds its own copy of ctx, and cancelling that copy ends q3 too, because copies
  // share one state.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto q3 = Query("test:silent");
  q3.Context = ctx;
  res = client->sendIQ(q3);
  canceller.join();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(util::ErrCanceled()));
}

TEST_F(ClientFixture, RequestWithoutConnectionFails) {
  client = MakeClient();
  // Connect was never called, so the request fails without reaching the service.
  auto res = client->sendIQ(Query("test:x"));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "websocket not connected");
}

// ---- Error values ----

binary::Node ErrorAnswer(const std::string& code, const std::string& text) {
  // An empty argument leaves its attribute out instead of setting it to "", which is how the cases
  // without a code are built.
  binary::AttrMap attrs;
  if (!code.empty()) attrs.Set("code", code);
  if (!text.empty()) attrs.Set("text", text);
  return binary::Node{"iq", {{"type", "error"}, {"id", "1"}}, binary::Nodes{binary::Node{"error", attrs, {}}}};
}

TEST(RequestErrors, IQErrorMatching) {
  struct Case {
    binary::Node answer;
    const util::Error* target;
    bool matches;
  };
  const Case cases[] = {
      {ErrorAnswer("404", "item-not-found"), &client::ErrIQItemNotFound(), true},
      {ErrorAnswer("404", "item-not-found"), &client::ErrIQForbidden(), false},
      {ErrorAnswer("404", "other-text"), &client::ErrIQItemNotFound(), false},
      {ErrorAnswer("403", "forbidden"), &client::ErrIQForbidden(), true},
      // No code: the constants have no error node, so nothing matches.
      {ErrorAnswer("", "forbidden"), &client::ErrIQForbidden(), false},
  };
  for (const Case& c : cases) {
    util::Error err = client::ParseIQError(c.answer).ToError();
    EXPECT_EQ(err.Is(*c.target), c.matches) << err.Message() << " vs " << c.target->Message();
  }
  // Without codes, equal error nodes match and different ones do not.
  util::Error a = client::ParseIQError(ErrorAnswer("", "x")).ToError();
  // Built by a separate parse, so a match with a has to come from comparing the error nodes'
  // contents and not from identity.
  util::Error b = client::ParseIQError(ErrorAnswer("", "x")).ToError();
  util::Error c = client::ParseIQError(ErrorAnswer("", "y")).ToError();
  EXPECT_TRUE(a.Is(b));
  EXPECT_FALSE(a.Is(c));
  EXPECT_EQ(a.Message(), "info query returned unknown error: <error text=\"x\"/>");
  EXPECT_EQ(client::IQError{}.Error(), "unknown info query error");
}

TEST(RequestErrors, WrappedIQErrorMatchesBothSides) {
  util::Error human = util::Error::New("that group does not exist");
  util::Error iq = client::ParseIQError(ErrorAnswer("404", "item-not-found")).ToError();
  util::Error wrapped = client::WrapIQError(human, iq);
  EXPECT_EQ(wrapped.Message(), "that group does not exist");
  EXPECT_TRUE(wrapped.Is(human));
  // The target may itself be wrapped; it still matches through the human error inside it.
  EXPECT_TRUE(wrapped.Is(util::Wrap(human, "while joining")));
  EXPECT_TRUE(wrapped.Is(client::ErrIQItemNotFound()));
  EXPECT_FALSE(wrapped.Is(client::ErrIQForbidden()));
  // Plain errors match by identity: a new one with the same text is a different error.
  EXPECT_FALSE(wrapped.Is(util::Error::New("that group does not exist")));
  // The IQ error is found through two layers, the outer wrap and the one made by WrapIQError.
  ASSERT_NE(client::AsIQError(util::Wrap(wrapped, "outer")), nullptr);
}

TEST(RequestErrors, DisconnectedAndMissingElement) {
  util::Error a = client::NewDisconnectedError("info query", nullptr);
  EXPECT_TRUE(util::Wrap(a, "x").Is(client::NewDisconnectedError("info query", nullptr)));
  // A different action text makes a different error, even though both stand for a lost connection.
  EXPECT_FALSE(a.Is(client::NewDisconnectedError("info query (retry)", nullptr)));
  EXPECT_EQ(client::NewElementMissingError("list", "group info").Message(), "missing <list> element in group info");
}

TEST(RequestErrors, DisconnectNodes) {
  EXPECT_TRUE(client::IsDisconnectNode(client::StreamEndNode()));
  EXPECT_TRUE(client::IsDisconnectNode(binary::Node{"stream:error", {}, {}}));
  EXPECT_FALSE(client::IsDisconnectNode(binary::Node{"iq", {}, {}}));
  struct Case {
    binary::Node node;
    bool auth;
  };
  // A stream:error counts as an auth error through code 401, through a conflict child of either
  // type listed, or through type "replaced" on the element itself. Code 515 does not count, and
  // neither does a 401 on another tag such as failure.
  const Case cases[] = {
      {binary::Node{"stream:error", {{"code", "401"}}, {}}, true},
      {binary::Node{"stream:error", {{"code", "515"}}, {}}, false},
      {binary::Node{"stream:error", {}, binary::Nodes{{"conflict", {{"type", "replaced"}}, {}}}}, true},
      {binary::Node{"stream:error", {}, binary::Nodes{{"conflict", {{"type", "device_removed"}}, {}}}}, true},
      {binary::Node{"stream:error", {{"type", "replaced"}}, {}}, true},
      {binary::Node{"xmlstreamend", {}, {}}, false},
      {binary::Node{"failure", {{"code", "401"}}, {}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(client::isAuthErrorDisconnect(c.node), c.auth) << c.node.XMLString();
}

}  // namespace
}  // namespace clienttest
