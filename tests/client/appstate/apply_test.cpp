// Applying decoded mutations: each kind becomes its event (after the
// generic AppState event) and its store update; a value without the action
// its kind needs, an index too short for its kind or a REMOVE applies
// nothing; a full sync updates the stores without events unless asked to.
#include <gtest/gtest.h>

#include "client/appstate/appstate_sync.h"
#include "tests/client/client_test_support.h"
#include "tests/store/sql_fixture.h"
#include "types/events/appstate.h"

namespace {

using namespace clienttest;

// Runs a client whose contact and chat settings stores are backed by a real database file, so the
// tests can read back what a mutation wrote. Handlers record the type name of each event in order
// and keep the Star events whole.
class ApplyTest : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    sql_ = store::testing::OpenContainer(dir_.File("wa.db"));
    auto sql_dev = store::testing::PairedDevice(*sql_, "6281234567890:7@s.whatsapp.net");
    client = MakeClient();
    // These two stores are replaced before a mutation is applied; the client's other stores stay
    // as MakeClient set them up.
    client->Store->Contacts = sql_dev->Contacts;
    client->Store->ChatSettings = sql_dev->ChatSettings;
    client->AddEventHandler([this](const events::Event& e) { seen_.push_back(e.TypeName()); });
    client->AddEventHandler([this](const events::Event& e) {
      if (auto* s = events::As<events::Star>(e)) stars_.push_back(*s);
    });
    sync_ = client::appStateOf(*client);
    ASSERT_NE(sync_, nullptr);
  }
  // Returns the events of this one call, as the log is cleared first. That works only if the
  // handlers have run by the time dispatchAppState returns. The list of Star events is not cleared
  // and grows over the whole test.
  std::vector<std::string> Apply(const appstate::Mutation& m, bool full_sync = false,
                                 bool emit = false) {
    seen_.clear();
    sync_->dispatchAppState(util::Context::Background(), m, full_sync, emit);
    return seen_;
  }
  // Reads through the client's store, so it sees what the mutation saved. A chat with nothing
  // saved still gives a result, with Found false. The text must parse as a JID, because value() is
  // taken without a check.
  store::LocalChatSettings Settings(const std::string& chat) {
    return client->Store->ChatSettings->GetChatSettings(util::Context::Background(), types::ParseJID(chat).value())
        .value();
  }

  // Declared before sql_, so it is destroyed after the fixture has let go of its database
  // container.
  store::testing::TempDir dir_;
  std::shared_ptr<store::sqlstore::Container> sql_;
  client::AppStateSync* sync_ = nullptr;
  std::vector<std::string> seen_;
  std::vector<events::Star> stars_;
};

// Builds a mutation as if already decoded: the first index entry names the kind and the others are
// its arguments. The callback runs after the timestamp is set, so it could replace it; a callback
// that does nothing leaves a value with no action.
appstate::Mutation M(std::vector<std::string> index, const std::function<void(WASyncAction::SyncActionValue&)>& fill,
                     appstate::Operation op = appstate::Operation::kSet) {
  auto v = std::make_shared<WASyncAction::SyncActionValue>();
  v->set_timestamp(1700000000000);
  fill(*v);
  appstate::Mutation m;
  m.Operation = op;
  m.Index = std::move(index);
  m.Action = v;
  return m;
}

TEST_F(ApplyTest, EachKindGivesItsEventAndStoreUpdateAndBadOnesApplyNothing) {
  const std::string a = "6281111111111@s.whatsapp.net";
  const auto mute = [](WASyncAction::SyncActionValue& v) {
    v.mutable_muteaction()->set_muted(true);
    v.mutable_muteaction()->set_muteendtimestamp(1900000000000);
  };
  // Fills in a contact action, so a "mute" mutation carrying this value has an action, but not the
  // one its kind needs.
  const auto wrong = [](WASyncAction::SyncActionValue& v) { v.mutable_contactaction()->set_fullname("X"); };
  const auto none = [](WASyncAction::SyncActionValue&) {};
  const std::vector<std::string> generic{"*events.AppState"};
  struct Case {
    const char* what;
    appstate::Mutation m;
    std::vector<std::string> events;
  };
  // A full star index has five entries: kind, chat, message ID, "0" for not from me, and sender.
  // With three it gives the generic event alone. A remove and an empty index give no event, not
  // even the generic one.
  const Case cases[] = {
      {"mute", M({"mute", a}, mute), {"*events.AppState", "*events.Mute"}},
      {"mute without its action", M({"mute", "6289999@s.whatsapp.net"}, wrong), generic},
      {"star", M({"star", a, "MSG1", "0", "6282222@s.whatsapp.net"}, none), {"*events.AppState", "*events.Star"}},
      {"star index too short", M({"star", a, "MSG1"}, none), generic},
      {"label_message too short", M({"label_message", "1", a, "MSG1", "0"}, none), generic},
      {"unknown kind", M({"sticker", a}, none), generic},
      {"remove", M({"mute", a}, mute, appstate::Operation::kRemove), {}},
      {"empty index", M({}, mute), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Apply(c.m), c.events);
  }
  // The remove row came after the mute row for the same chat, so this also shows that a remove
  // does not undo the stored mute.
  EXPECT_EQ(Settings(a).MutedUntil, types::TimeFromUnixMilli(1900000000000));
  // The mute without its action must leave no settings behind, not even an empty entry for that
  // chat.
  EXPECT_FALSE(Settings("6289999@s.whatsapp.net").Found);
  // The short star index must not produce a half-filled event, so the one kept here comes from the
  // complete row and its fields can be checked against that index.
  ASSERT_EQ(stars_.size(), 1u);
  EXPECT_EQ(stars_[0].ChatJID.String(), a);
  EXPECT_EQ(stars_[0].MessageID, "MSG1");
  EXPECT_FALSE(stars_[0].IsFromMe);
  EXPECT_EQ(stars_[0].SenderJID.String(), "6282222@s.whatsapp.net");
}

TEST_F(ApplyTest, FullSyncStoresWithoutEventsUnlessAskedAndBadJIDsKeepTheirTexts) {
  const auto pin = [](WASyncAction::SyncActionValue& v) { v.mutable_pinaction()->set_pinned(true); };
  // During a full sync the pin is saved although no event goes out. The next call sets emit as
  // well and gets both the generic event and the Pin event.
  EXPECT_TRUE(Apply(M({"pin_v1", "6281@s.whatsapp.net"}, pin), /*full_sync=*/true).empty());
  EXPECT_TRUE(Settings("6281@s.whatsapp.net").Pinned);
  EXPECT_EQ(Apply(M({"pin_v1", "6282@s.whatsapp.net"}, pin), true, /*emit=*/true),
            (std::vector<std::string>{"*events.AppState", "*events.Pin"}));
  // A contact whose JID does not parse is stored under the texts as read.
  const auto name = [](WASyncAction::SyncActionValue& v) {
    v.mutable_contactaction()->set_firstname("Ani");
    v.mutable_contactaction()->set_fullname("Ani Rahma");
  };
  auto [rest, contacts] = client::filterContacts({M({"contact", "62.8.1@s.whatsapp.net"}, name),
                                                  M({"mute", "6281@s.whatsapp.net"}, pin),
                                                  M({"contact"}, name)});
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(contacts[0].JID.User, "62.8.1");
  EXPECT_EQ(contacts[0].JID.Server, "s.whatsapp.net");
  EXPECT_EQ(contacts[0].FullName, "Ani Rahma");
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].Index[0], "mute");
}

}  // namespace
