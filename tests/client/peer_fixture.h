// A client with simulated users on the service: the users are made before
// each test and go before the client's service does, and the account
// identities a linked companion holds.
#pragma once

#include <memory>
#include <string>

#include "proto/WAAdv.pb.h"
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

  // Whether the logged-in client's prekeys reached the service (users can
  // then start sessions with it).
  bool PrekeysUploaded() {
    return Eventually([&] { return service->KeysOf(client->Store->GetJID()).has_value(); });
  }

  std::unique_ptr<wasim::Users> users;
};

}  // namespace clienttest
