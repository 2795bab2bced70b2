// Device rows: round trip of every field, the upsert, deletion with its
// cascade, and the operations that need a known device JID.
#include <gtest/gtest.h>

#include "tests/expect_ok.h"
#include "tests/store/sql_fixture.h"

namespace store::sqlstore {
namespace {

using testing::TempDir;

const util::Context kCtx = util::Context::Background();

// Saves a device with its fields filled in and compares it with the copy GetDevice builds from the
// row.
TEST(DeviceRowsTest, PutAndGetKeepEveryField) {
  TempDir dir;
  auto c = testing::OpenContainer(dir.File("wa.db"));
  auto d = c->NewDevice();
  EXPECT_FALSE(d->Initialized);
  // The JID has to be set before Save, which refuses a device without one.
  d->ID = types::ParseJID("62811:7@s.whatsapp.net").value();
  d->LID = types::ParseJID("12345:7@lid").value();
  auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  account->set_details("details");
  account->set_accountsignature(testing::Filled(64, 'a'));
  account->set_accountsignaturekey(testing::Filled(32, 'k'));
  account->set_devicesignature(testing::Filled(64, 'd'));
  d->Account = account;
  d->Platform = "android";
  d->BusinessName = "Toko Pulsa";
  d->PushName = "Budi";
  // Sixteen different bytes, 0xa0 to 0xaf, so a shifted or shortened copy would not compare equal.
  for (int i = 0; i < 16; i++) d->FacebookUUID[i] = static_cast<uint8_t>(0xa0 + i);
  ASSERT_OK(d->Save(kCtx));
  EXPECT_TRUE(d->Initialized);
  EXPECT_TRUE(d->Sessions && d->PreKeys && d->LIDs && d->EventBuffer && d->Contacts);

  auto got = c->GetDevice(kCtx, *d->ID);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // A second check besides ok(): an unknown JID is a successful lookup with a null pointer, as the
  // lookup of 1:1 below shows.
  ASSERT_TRUE(*got);
  const Device& g = **got;
  EXPECT_EQ(g.ID, d->ID);
  EXPECT_EQ(g.LID, d->LID);
  EXPECT_EQ(g.NoiseKey, d->NoiseKey);  // public halves derived from the stored private halves
  EXPECT_EQ(g.IdentityKey, d->IdentityKey);
  EXPECT_EQ(g.SignedPreKey, d->SignedPreKey);
  EXPECT_EQ(g.RegistrationID, d->RegistrationID);
  EXPECT_EQ(g.AdvSecretKey, d->AdvSecretKey);
  ASSERT_TRUE(g.Account);
  // Protobuf messages have no equality operator, so their serialized bytes are compared.
  EXPECT_EQ(g.Account->SerializeAsString(), account->SerializeAsString());
  EXPECT_EQ(g.Platform, "android");
  EXPECT_EQ(g.BusinessName, "Toko Pulsa");
  EXPECT_EQ(g.PushName, "Budi");
  EXPECT_EQ(g.FacebookUUID, d->FacebookUUID);
  EXPECT_TRUE(g.Initialized);

  EXPECT_FALSE(c->GetDevice(kCtx, types::ParseJID("1:1@s.whatsapp.net").value()).value());
  auto first = c->GetFirstDevice(kCtx);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->ID, d->ID);
}

// Saves another record under a JID that already has a row. The keys in the row stay those of the
// first save, while the push name and LID are taken from the second.
TEST(DeviceRowsTest, SecondPutKeepsKeysAndTakesNames) {
  TempDir dir;
  auto c = testing::OpenContainer(dir.File("wa.db"));
  auto first = testing::PairedDevice(*c, "62811:7@s.whatsapp.net");
  auto second = c->NewDevice();
  second->ID = first->ID;
  second->Account = first->Account;
  second->PushName = "New Name";
  second->LID = types::ParseJID("999@lid").value();
  ASSERT_OK(second->Save(kCtx));
  auto got = c->GetDevice(kCtx, *first->ID).value();
  EXPECT_EQ(got->IdentityKey, first->IdentityKey);
  EXPECT_EQ(got->NoiseKey, first->NoiseKey);
  EXPECT_EQ(got->PushName, "New Name");
  EXPECT_EQ(got->LID, second->LID);
  EXPECT_EQ(got->FacebookUUID, (std::array<uint8_t, 16>{}));
}

// Save and Delete both refuse a record without a JID, and the failed Save leaves Initialized
// false.
TEST(DeviceRowsTest, UnpairedDeviceCannotBeSavedOrDeleted) {
  TempDir dir;
  auto c = testing::OpenContainer(dir.File("wa.db"));
  auto d = c->NewDevice();
  EXPECT_TRUE(d->GetJID().IsEmpty());
  util::Error err = d->Save(kCtx);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), "device JID must be known before accessing database");
  // Callers can match the error by identity and need not depend on its text.
  EXPECT_TRUE(err.Is(ErrDeviceIDMustBeSet()));
  EXPECT_FALSE(d->Initialized);
  EXPECT_EQ(d->Delete(kCtx).Message(), "device JID must be known before accessing database");
}

// Fills several tables for one device, then deletes it twice: first on a closed container, where
// it must fail, then on a reopened one.
TEST(DeviceRowsTest, DeleteCascadesAndClearsIDOnlyOnSuccess) {
  TempDir dir;
  auto c = testing::OpenContainer(dir.File("wa.db"));
  auto d = testing::PairedDevice(*c, "62811:7@s.whatsapp.net");
  // A second device with a session under the same address "1:0" shows that the cascade stays
  // within one JID.
  auto other = testing::PairedDevice(*c, "62822:2@s.whatsapp.net");
  d->LID = types::ParseJID("12345@lid").value();
  ASSERT_OK(d->Sessions->PutSession(kCtx, "1:0", {'x'}));
  ASSERT_OK(d->Identities->PutIdentity(kCtx, "1:0", Key32{}));
  ASSERT_OK(d->PreKeys->GenOnePreKey(kCtx).error());
  ASSERT_OK(d->SenderKeys->PutSenderKey(kCtx, "g@g.us", "1:0", {'y'}));
  ASSERT_OK(d->ChatSettings->PutPinned(kCtx, types::ParseJID("1@s.whatsapp.net").value(), true));
  ASSERT_OK(other->Sessions->PutSession(kCtx, "1:0", {'z'}));

  // A failing delete leaves the record as it was.
  ASSERT_OK(c->Close());
  // The container is closed, so the delete cannot reach the database. ID and LID must survive, or
  // the caller could not try again.
  util::Error err = d->Delete(kCtx);
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(d->ID.has_value());
  EXPECT_FALSE(d->LID.IsEmpty());

  // Opens the same file again. The record is read anew because the old one is bound to the closed
  // container.
  c = testing::OpenContainer(dir.File("wa.db"));
  d = c->GetDevice(kCtx, types::ParseJID("62811:7@s.whatsapp.net").value()).value();
  // Set in memory without a Save, just so that there is a value for Delete to clear.
  d->LID = types::ParseJID("12345@lid").value();
  ASSERT_OK(d->Delete(kCtx));
  EXPECT_FALSE(d->ID.has_value());
  EXPECT_TRUE(d->LID.IsEmpty());
  EXPECT_TRUE(d->GetJID().IsEmpty());

  // A store bound to the same JID sees nothing left.
  SQLStore view(c, types::ParseJID("62811:7@s.whatsapp.net").value());
  EXPECT_TRUE(view.GetSession(kCtx, "1:0")->empty());
  // The key asked about differs from the one stored before the delete; with that row gone there is
  // nothing left for it to conflict with.
  EXPECT_TRUE(view.IsTrustedIdentity(kCtx, "1:0", Key32{{1}}).value());
  EXPECT_FALSE(view.GetPreKey(kCtx, 1).value().has_value());
  EXPECT_TRUE(view.GetSenderKey(kCtx, "g@g.us", "1:0")->empty());
  EXPECT_FALSE(view.GetChatSettings(kCtx, types::ParseJID("1@s.whatsapp.net").value())->Found);
  auto other_again = c->GetDevice(kCtx, *other->ID).value();
  // The old record's container is closed, but its JID is still in memory and serves to look the
  // device up again.
  EXPECT_EQ(other_again->Sessions->GetSession(kCtx, "1:0").value(), Bytes{'z'});
}

}  // namespace
}  // namespace store::sqlstore
