// The client payload built from a device record and the process-wide base
// values, and the client version it announces.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client/connection/client_payload.h"
#include "client/connection/client_version.h"
#include "store/device.h"
#include "tools/wasim/login.h"
#include "types/jid.h"
#include "util/format.h"

namespace {

using client::ClientPayload;

std::string Hex(const std::string& s) { return util::HexEncode(s); }

// Puts the process-wide values back for the tests that follow.
class PayloadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    client::SetOSInfo(client::kDefaultOSName, 0, 1, 0);
    client::SetClientVersion(client::kClientVersion);
  }

  static types::JID JID(const char* text) {
    auto j = types::ParseJID(text);
    EXPECT_TRUE(j.ok()) << j.error().Message();
    return j.ok() ? *j : types::JID{};
  }
};

TEST_F(PayloadTest, ClientVersionAndBuildHash) {
  EXPECT_EQ(client::kClientVersion.String(), "2.3000.1022781640");
  EXPECT_EQ(util::HexEncode(client::BuildHash()), "d2fd39d67337e6a5d7191ccf4630b51a");
  EXPECT_EQ(util::HexEncode(client::WAVersionContainer{0, 1, 0}.Hash()), "e5d18b4e2c1dc1975775ee385ab41c85")
      << "MD5 of \"0.1.0\"";
}

TEST_F(PayloadTest, AnnouncedVersionReachesBothPayloadsAndTheBuildHash) {
  auto v = client::ParseClientVersion("2.3000.1099999999");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  client::SetClientVersion(*v);
  EXPECT_EQ(client::CurrentClientVersion().String(), "2.3000.1099999999");
  store::Device d;
  d.IdentityKey = store::NewKeyPair();
  d.SignedPreKey = d.IdentityKey.CreateSignedPreKey(1);
  const ClientPayload reg = client::GetClientPayload(d);
  EXPECT_EQ(reg.useragent().appversion().tertiary(), 1099999999u);
  EXPECT_EQ(Hex(reg.devicepairingdata().buildhash()),
            util::HexEncode(client::WAVersionContainer{2, 3000, 1099999999}.Hash()));
  EXPECT_NE(Hex(reg.devicepairingdata().buildhash()), "d2fd39d67337e6a5d7191ccf4630b51a");
  const ClientPayload login = client::GetLoginPayload(JID("6281234567890@s.whatsapp.net"));
  EXPECT_EQ(login.useragent().appversion().primary(), 2u);
  EXPECT_EQ(login.useragent().appversion().secondary(), 3000u);
  EXPECT_EQ(login.useragent().appversion().tertiary(), 1099999999u);

  client::SetClientVersion(client::kClientVersion);
  EXPECT_EQ(util::HexEncode(client::BuildHash()), "d2fd39d67337e6a5d7191ccf4630b51a");
  EXPECT_EQ(client::BaseClientPayload().useragent().appversion().tertiary(), 1022781640u);
}

TEST_F(PayloadTest, ClientVersionText) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"2.3000.1022781640", true}, {"0.0.0", true},         {"4294967295.1.1", true},
      {"4294967296.1.1", false},   {"2.3000", false},       {"2.3000.1.4", false},
      {"2..1", false},             {"2.3000.", false},      {" 2.3000.1", false},
      {"2.3000.1 ", false},        {"+2.3000.1", false},    {"2.-3.1", false},
      {"a.b.c", false},            {"", false},             {"2,3000,1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = client::ParseClientVersion(c.text);
    EXPECT_EQ(v.ok(), c.ok);
    if (v.ok()) EXPECT_EQ(v->String(), c.text);
  }
}

TEST_F(PayloadTest, BaseValues) {
  ClientPayload p = client::BaseClientPayload();
  const auto& ua = p.useragent();
  EXPECT_EQ(ua.platform(), ClientPayload::UserAgent::WEB);
  EXPECT_EQ(ua.appversion().primary(), 2u);
  EXPECT_EQ(ua.appversion().secondary(), 3000u);
  EXPECT_EQ(ua.appversion().tertiary(), 1022781640u);
  EXPECT_EQ(ua.mcc(), "000");
  EXPECT_EQ(ua.mnc(), "000");
  EXPECT_EQ(ua.osversion(), "0.1.0");
  EXPECT_TRUE(ua.has_manufacturer());
  EXPECT_EQ(ua.manufacturer(), "");
  EXPECT_EQ(ua.device(), "Desktop");
  EXPECT_EQ(ua.osbuildnumber(), "0.1.0");
  EXPECT_TRUE(ua.has_releasechannel());
  EXPECT_EQ(ua.releasechannel(), ClientPayload::UserAgent::RELEASE);
  EXPECT_EQ(ua.localelanguageiso6391(), "en");
  EXPECT_EQ(ua.localecountryiso31661alpha2(), "en");
  EXPECT_TRUE(p.webinfo().has_websubplatform());
  EXPECT_EQ(p.webinfo().websubplatform(), ClientPayload::WebInfo::WEB_BROWSER);
  EXPECT_EQ(p.connecttype(), ClientPayload::WIFI_UNKNOWN);
  EXPECT_EQ(p.connectreason(), ClientPayload::USER_ACTIVATED);

  WACompanionReg::DeviceProps props = client::GetDeviceProps();
  EXPECT_EQ(props.os(), "sorvix");
  EXPECT_EQ(props.version().primary(), 0u);
  EXPECT_EQ(props.version().secondary(), 1u);
  EXPECT_EQ(props.version().tertiary(), 0u);
  EXPECT_TRUE(props.has_platformtype());
  EXPECT_EQ(props.platformtype(), WACompanionReg::DeviceProps::UNKNOWN);
  EXPECT_TRUE(props.has_requirefullsync());
  EXPECT_FALSE(props.requirefullsync());
  EXPECT_FALSE(props.has_historysyncconfig());
}

TEST_F(PayloadTest, SetOSInfoChangesBaseUserAgentAndDeviceProps) {
  client::SetOSInfo("orvane", 3, 14, 159);
  ClientPayload p = client::BaseClientPayload();
  EXPECT_EQ(p.useragent().osversion(), "3.14.159");
  EXPECT_EQ(p.useragent().osbuildnumber(), "3.14.159");
  WACompanionReg::DeviceProps props = client::GetDeviceProps();
  EXPECT_EQ(props.os(), "orvane");
  EXPECT_EQ(props.version().primary(), 3u);
  EXPECT_EQ(props.version().secondary(), 14u);
  EXPECT_EQ(props.version().tertiary(), 159u);

  // The registration payload carries the properties as they are now.
  store::Device d;
  ClientPayload reg = client::GetClientPayload(d);
  WACompanionReg::DeviceProps sent;
  ASSERT_TRUE(sent.ParseFromString(reg.devicepairingdata().deviceprops()));
  EXPECT_EQ(sent.os(), "orvane");
  EXPECT_EQ(reg.useragent().osversion(), "3.14.159");

  client::SetOSInfo("orvane", 0, 1, 0);
  p = client::BaseClientPayload();
  EXPECT_EQ(p.useragent().osversion(), "0.1.0");
  EXPECT_EQ(p.useragent().osbuildnumber(), "0.1.0");
  EXPECT_EQ(client::GetDeviceProps().os(), "orvane");
}

TEST_F(PayloadTest, PayloadsAreCopiesOfTheBase) {
  store::Device d;
  ClientPayload reg = client::GetClientPayload(d);
  reg.mutable_useragent()->set_osversion("changed");
  d.SetID(JID("1.0:1@s.whatsapp.net"));
  ClientPayload login = client::GetClientPayload(d);
  login.mutable_useragent()->set_device("changed");
  ClientPayload base = client::BaseClientPayload();
  EXPECT_EQ(base.useragent().osversion(), "0.1.0");
  EXPECT_EQ(base.useragent().device(), "Desktop");
  EXPECT_FALSE(base.has_username());
  EXPECT_FALSE(base.has_devicepairingdata());
}

TEST_F(PayloadTest, RegistrationData) {
  struct Case {
    uint32_t reg_id;
    uint32_t skey_id;
    const char* want_regid;
    const char* want_skeyid;
  };
  const Case cases[] = {
      {1, 1, "00000001", "000001"},
      {0x12345678, 0x00abcdef, "12345678", "abcdef"},
      // Only the low three bytes of the id travel.
      {0xfedcba98, 0x01020304, "fedcba98", "020304"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_regid);
    store::Device d;
    d.IdentityKey = store::NewKeyPair();
    d.SignedPreKey = d.IdentityKey.CreateSignedPreKey(c.skey_id);
    d.RegistrationID = c.reg_id;
    ClientPayload p = client::GetClientPayload(d);
    ASSERT_TRUE(p.has_devicepairingdata());
    const auto& reg = p.devicepairingdata();
    EXPECT_EQ(Hex(reg.eregid()), c.want_regid);
    EXPECT_EQ(Hex(reg.ekeytype()), "05");
    EXPECT_EQ(Hex(reg.eident()), util::HexEncode(d.IdentityKey.Pub));
    EXPECT_EQ(Hex(reg.eskeyid()), c.want_skeyid);
    EXPECT_EQ(Hex(reg.eskeyval()), util::HexEncode(d.SignedPreKey.Pub));
    EXPECT_EQ(Hex(reg.eskeysig()), util::HexEncode(*d.SignedPreKey.Signature));
    EXPECT_EQ(Hex(reg.buildhash()), "d2fd39d67337e6a5d7191ccf4630b51a");
    WACompanionReg::DeviceProps props;
    ASSERT_TRUE(props.ParseFromString(reg.deviceprops()));
    EXPECT_EQ(props.os(), "sorvix");
    EXPECT_FALSE(p.has_username());
    EXPECT_FALSE(p.has_device());
    EXPECT_TRUE(p.has_passive() && !p.passive());
    EXPECT_TRUE(p.has_pull() && !p.pull());
  }
}

TEST_F(PayloadTest, LoginFields) {
  struct Case {
    const char* jid;
    uint64_t username;
    uint32_t device;
  };
  const Case cases[] = {
      {"31612345678.0:12@s.whatsapp.net", 31612345678u, 12},
      {"628123@s.whatsapp.net", 628123u, 0},
      // A user part that is not a decimal number is sent as 0.
      {"abc.0:3@s.whatsapp.net", 0, 3},
      {"18446744073709551616@s.whatsapp.net", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jid);
    store::Device d;
    d.SetID(JID(c.jid));
    ClientPayload p = client::GetClientPayload(d);
    EXPECT_TRUE(p.has_username());
    EXPECT_EQ(p.username(), c.username);
    EXPECT_TRUE(p.has_device());
    EXPECT_EQ(p.device(), c.device);
    EXPECT_TRUE(p.passive());
    EXPECT_TRUE(p.pull());
    EXPECT_FALSE(p.has_devicepairingdata());
    EXPECT_EQ(p.useragent().device(), "Desktop");
  }
}

// The simulated service reads what the client builds, and refuses payloads
// that are neither a complete registration nor a login.
TEST_F(PayloadTest, ServiceReadsRegistrationAndRefusesBrokenPayloads) {
  store::Device d;
  d.IdentityKey = store::NewKeyPair();
  d.SignedPreKey = d.IdentityKey.CreateSignedPreKey(9);
  const ClientPayload good = client::GetClientPayload(d);
  auto parsed = wasim::ParseClientPayload(util::AsBytes(good.SerializeAsString()));
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  ASSERT_TRUE(parsed->IsRegistration());
  EXPECT_EQ(parsed->registration->signed_prekey_id, 9u);
  EXPECT_TRUE(wasim::VerifyRegistrationSignature(*parsed->registration));

  struct Case {
    const char* name;
    std::function<void(ClientPayload&)> edit;
    const char* want;
  };
  const Case cases[] = {
      {"neither", [](ClientPayload& p) { p.clear_devicepairingdata(); },
       "client payload has neither registration data nor a username"},
      {"short identity", [](ClientPayload& p) { p.mutable_devicepairingdata()->mutable_eident()->pop_back(); },
       "bad registration data: registration field eIdent has 31 bytes (expected 32)"},
      {"four-byte prekey id", [](ClientPayload& p) { p.mutable_devicepairingdata()->set_eskeyid("\x01\x02\x03\x04"); },
       "bad registration data: signed prekey id has 4 bytes (expected 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientPayload p = good;
    c.edit(p);
    auto r = wasim::ParseClientPayload(util::AsBytes(p.SerializeAsString()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST_F(PayloadTest, EmptyJIDStopsTheProgram) {
  store::Device d;
  d.SetID(types::JID{});
  EXPECT_DEATH(client::GetClientPayload(d), "GetClientPayload called with empty JID");
}

}  // namespace
