// A client with simulated users on the service: the users are made before
// each test and go before the client's service does, and the account
// identities a linked companion holds.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "proto/WAAdv.pb.h"
#include "store/sqlstore/container.h"
#include "tests/client/client_test_support.h"
#include "tools/wasim/users.h"

namespace clienttest {

class PeerFixture : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    users = std::make_unique<wasim::Users>(*service);
  }
  void TearDown() override {
    client.reset();
    users.reset();
    ClientFixture::TearDown();
  }
  // The users live on the service: they go before it does.
  void StopUsers() override { users.reset(); }

  // The account's signed identity as pairing leaves it in the store; with
  // `signatures` false only its details (enough for key material in retry
  // receipts).
  static std::shared_ptr<WAAdv::ADVSignedDeviceIdentity> Account(bool signatures = true) {
    auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
    account->set_details("details");
    if (signatures) {
      account->set_accountsignaturekey(std::string(32, 'k'));
      account->set_accountsignature(std::string(64, 's'));
      account->set_devicesignature(std::string(64, 'd'));
    }
    return account;
  }

  // The first device of the SQL store file at `path`, opened afresh as a
  // restarted program would, and paired as `id` when the file holds none
  // yet. Its container is kept in `containers`.
  static std::shared_ptr<store::Device> SqlDevice(
      const std::filesystem::path& path, const types::JID& id,
      std::vector<std::shared_ptr<store::sqlstore::Container>>& containers) {
    const auto ctx = util::Context::Background();
    auto c = store::sqlstore::Container::New(ctx, "sqlite3",
                                             "file:" + path.string() + "?_foreign_keys=on");
    EXPECT_OK(c.error());
    containers.push_back(*c);
    auto dev = (*c)->GetFirstDevice(ctx);
    EXPECT_OK(dev.error());
    if ((*dev)->GetID()) return *dev;
    (*dev)->SetID(id);
    (*dev)->Account = Account();
    EXPECT_OK((*dev)->Save(ctx));
    return *dev;
  }

  // Whether the logged-in client's prekeys reached the service (users can
  // then start sessions with it).
  bool PrekeysUploaded() {
    return Eventually([&] { return service->KeysOf(client->Store->GetJID()).has_value(); });
  }

  std::unique_ptr<wasim::Users> users;
};

}  // namespace clienttest
