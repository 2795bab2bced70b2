// Message secrets and privacy tokens stored from history-sync conversations.
#include <gtest/gtest.h>

#include <mutex>

#include "client/client_impl.h"
#include "proto/WAWebProtobufsHistorySync.pb.h"
#include "store/memory_store.h"
#include "tests/client/client_test_support.h"

namespace {

// Keeps what it is asked to store; fails when told to.
class RecordingSecrets : public store::MsgSecretStore, public store::PrivacyTokenStore {
 public:
  util::Result<store::Bytes> GetMessageSecret(const store::Ctx&, const types::JID&,
                                              const types::JID&, std::string_view) override {
    return store::Bytes{};
  }
  util::Error PutMessageSecret(const store::Ctx&, const types::JID&, const types::JID&,
                               std::string_view, const store::Bytes&) override {
    return {};
  }
  util::Error PutMessageSecrets(const store::Ctx&,
                                const std::vector<store::MessageSecretInsert>& in) override {
    // Fails before anything is counted or kept, so secretCalls and secrets cover only the batches
    // that were accepted.
    if (fail) return util::NewError("disk full");
    ++secretCalls;
    secrets.insert(secrets.end(), in.begin(), in.end());
    return {};
  }
  util::Result<std::optional<store::PrivacyToken>> GetPrivacyToken(const store::Ctx&,
                                                                   const types::JID&) override {
    return std::optional<store::PrivacyToken>{};
  }
  util::Error PutPrivacyTokens(const store::Ctx&,
                               const std::vector<store::PrivacyToken>& in) override {
    // The same flag fails this store too, so one switch tests both error paths of a single run.
    if (fail) return util::NewError("disk full");
    ++tokenCalls;
    tokens.insert(tokens.end(), in.begin(), in.end());
    return {};
  }

  bool fail = false;
  int secretCalls = 0;
  int tokenCalls = 0;
  std::vector<store::MessageSecretInsert> secrets;
  std::vector<store::PrivacyToken> tokens;
};

using Conversations = google::protobuf::RepeatedPtrField<WAWebProtobufsHistorySync::Conversation>;

// One history message to build. An empty participant or secret leaves its protobuf field unset,
// while the id is set even when empty.
struct Msg {
  std::string id;
  bool fromMe = false;
  std::string keyParticipant = "";
  std::string participant = "";
  // Only a prefix: AddConversation appends the message id, so D1 carries the secret "sD1". That
  // makes each stored secret traceable to its message.
  std::string secret = "s";
};

// Appends a conversation to convs, which keeps ownership. The returned pointer lets a caller add
// the token fields, which are not part of Msg.
WAWebProtobufsHistorySync::Conversation* AddConversation(Conversations& convs,
                                                         const std::string& id,
                                                         const std::vector<Msg>& msgs) {
  auto* c = convs.Add();
  c->set_id(id);
  for (const Msg& m : msgs) {
    auto* wmi = c->add_messages()->mutable_message();
    wmi->mutable_key()->set_id(m.id);
    wmi->mutable_key()->set_fromme(m.fromMe);
    // Set only when given, so that a message can carry the key's participant, its own, both or
    // neither, and the choice between them can be tested.
    if (!m.keyParticipant.empty()) wmi->mutable_key()->set_participant(m.keyParticipant);
    if (!m.participant.empty()) wmi->set_participant(m.participant);
    if (!m.secret.empty()) wmi->set_messagesecret(m.secret + m.id);
  }
  return c;
}

// For well-formed literals only; the malformed JIDs of these tests go in as raw conversation or
// participant strings.
types::JID J(const std::string& s) { return types::ParseJID(s).value(); }

class HistorySecretsTest : public ::testing::Test {
 protected:
  // Puts one recorder behind both store interfaces before the client is built, so that secrets and
  // tokens end up in the same object.
  void SetUp() override {
    dev = store::NewMemoryDevice();
    // The own ID has device 7, yet the senders expected below have no device: own messages must be
    // stored under the plain user JID.
    dev->SetID(types::NewADJID("6281234567890", 0, 7));
    dev->MsgSecrets = recorder;
    dev->PrivacyTokens = recorder;
    logs = std::make_shared<clienttest::LogLines>();
    cli = client::NewClientImpl(dev, util::ConsoleLogger(logs, "Client", false, "DEBUG"));
  }

  // The test framework builds a new fixture for each test, so the counters and vectors start empty
  // every time.
  std::shared_ptr<RecordingSecrets> recorder = std::make_shared<RecordingSecrets>();
  std::shared_ptr<store::Device> dev;
  std::shared_ptr<clienttest::LogLines> logs;
  std::shared_ptr<client::ClientImpl> cli;
};

// Of the eleven messages five are expected in the store. The others lack a secret, an id, a sender
// or a usable JID, and each must be skipped without ending the run for those after it.
TEST_F(HistorySecretsTest, SendersAndTokens) {
  Conversations convs;
  // D1 is stored under the own user and D2 under the chat's user. D3 has no secret and the last
  // one has no id, so neither is stored.
  auto* dm = AddConversation(
      convs, "6285555@s.whatsapp.net",
      {{.id = "D1", .fromMe = true}, {.id = "D2"}, {.id = "D3", .secret = ""}, {.id = ""}});
  dm->set_tctoken("tok");
  dm->set_tctokentimestamp(100);
  // No messages here: a conversation's token must be kept even when it brings no secrets.
  auto* dm2 = AddConversation(convs, "6286666@s.whatsapp.net", {});
  dm2->set_tctoken("tok2");
  dm2->set_tctokentimestamp(100);
  // Both timestamps are set, and the sender timestamp, 200, is the one expected in the stored
  // token. The first chat sets only the other one and is expected to keep its 100.
  dm2->set_tctokensendertimestamp(200);
  // G1 names two participants and the one in the key wins; G2 falls back to the message's own. G3
  // names nobody and G4 a malformed JID, so both are dropped. G5 needs no participant because it
  // is from the own user.
  auto* group = AddConversation(
      convs, "120363001@g.us",
      {{.id = "G1", .keyParticipant = "6287777@s.whatsapp.net", .participant = "1@s.whatsapp.net"},
       {.id = "G2", .participant = "6288888@s.whatsapp.net"},
       {.id = "G3"},
       {.id = "G4", .keyParticipant = "a.b.c@s.whatsapp.net"},
       {.id = "G5", .fromMe = true}});
  // Must leave no trace: only the two one-to-one chats may appear among the tokens.
  group->set_tctoken("not for groups");
  // These two are from the own user, so their sender is known. Only the missing or malformed chat
  // id can be the reason for skipping them.
  AddConversation(convs, "", {{.id = "E1", .fromMe = true}});
  AddConversation(convs, "x.y.z@s.whatsapp.net", {{.id = "E2", .fromMe = true}});

  cli->storeHistoricalMessageSecrets(util::Context::Background(), convs);

  const types::JID own = J("6281234567890@s.whatsapp.net");
  struct Want {
    std::string chat, sender, id;
  };
  // In the order of the conversations and of the messages within them; the loop below compares by
  // position.
  const std::vector<Want> want = {
      {"6285555@s.whatsapp.net", own.String(), "D1"},
      {"6285555@s.whatsapp.net", "6285555@s.whatsapp.net", "D2"},
      {"120363001@g.us", "6287777@s.whatsapp.net", "G1"},
      {"120363001@g.us", "6288888@s.whatsapp.net", "G2"},
      {"120363001@g.us", own.String(), "G5"},
  };
  EXPECT_EQ(recorder->secretCalls, 1);  // all at once
  // Fatal on a mismatch, because the loop indexes the recorded secrets by the size of want.
  ASSERT_EQ(recorder->secrets.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& got = recorder->secrets[i];
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(got.Chat.String(), want[i].chat);
    EXPECT_EQ(got.Sender.String(), want[i].sender);
    EXPECT_EQ(got.ID, want[i].id);
    EXPECT_EQ(std::string(got.Secret.begin(), got.Secret.end()), "s" + want[i].id);
  }
  ASSERT_EQ(recorder->tokens.size(), 2u);
  EXPECT_EQ(recorder->tokens[0].User, J("6285555@s.whatsapp.net"));
  EXPECT_EQ(std::string(recorder->tokens[0].Token.begin(), recorder->tokens[0].Token.end()), "tok");
  EXPECT_EQ(recorder->tokens[0].Timestamp, store::TimePoint(std::chrono::seconds(100)));
  EXPECT_EQ(recorder->tokens[1].User, J("6286666@s.whatsapp.net"));
  EXPECT_EQ(recorder->tokens[1].Timestamp, store::TimePoint(std::chrono::seconds(200)));
  EXPECT_TRUE(logs->Contains("Stored 5 message secret keys from history sync"));
  EXPECT_TRUE(logs->Contains("Stored 2 privacy tokens from history sync"));
}

// One message and one token, so that both stores are asked. Both log lines are expected, which
// means that a failure to store the secrets must not keep the tokens from being tried.
TEST_F(HistorySecretsTest, StoreFailuresAreLogged) {
  recorder->fail = true;
  Conversations convs;
  AddConversation(convs, "6285555@s.whatsapp.net", {{.id = "D1"}})->set_tctoken("t");
  cli->storeHistoricalMessageSecrets(util::Context::Background(), convs);
  EXPECT_TRUE(logs->Contains("Failed to store message secret keys in history sync: disk full"));
  EXPECT_TRUE(logs->Contains("Failed to store privacy tokens in history sync: disk full"));
}

// The device never gets an ID. D1 is an incoming message whose sender could be told from the chat
// alone, yet neither it nor the token may be stored.
TEST_F(HistorySecretsTest, NothingWithoutOwnID) {
  auto unpaired = store::NewMemoryDevice();
  unpaired->MsgSecrets = recorder;
  unpaired->PrivacyTokens = recorder;
  auto other = client::NewClientImpl(unpaired);
  Conversations convs;
  AddConversation(convs, "6285555@s.whatsapp.net", {{.id = "D1"}})->set_tctoken("t");
  other->storeHistoricalMessageSecrets(util::Context::Background(), convs);
  // The recorder is not failing here, so a batch passed to either store would have raised the sum.
  EXPECT_EQ(recorder->secretCalls + recorder->tokenCalls, 0);
}

}  // namespace
