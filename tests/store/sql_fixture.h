// Temporary database files and paired devices for the SQL store tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "proto/WAAdv.pb.h"
#include "store/sqlstore/container.h"
#include "store/sqlstore/sqlstore.h"
#include "tests/expect_ok.h"

namespace store::testing {

// Gives the store tests a scratch directory, containers on files inside it and saved devices to
// work with. TempDir makes the directory and removes it when destroyed, so it has to outlive the
// containers opened on its files. OpenContainer builds the DSN for a path, and PairedDevice fills
// in and saves a device of such a container.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("quelba-store-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form reports failures without throwing, which a destructor must not do.
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Foreign keys have to be on, or the schema upgrade refuses to run.
inline std::string DSN(const std::string& file) { return "file:" + file + "?_foreign_keys=on"; }

inline std::shared_ptr<sqlstore::Container> OpenContainer(const std::string& file,
                                                          util::LoggerPtr log = nullptr) {
  auto c = sqlstore::Container::New(util::Context::Background(), "sqlite3", DSN(file), std::move(log));
  EXPECT_TRUE(c.ok()) << c.error().Message();
  // A failure is recorded and gives null, so callers have to check the pointer.
  return c.ok() ? *c : nullptr;
}

inline std::string Filled(size_t n, char c) { return std::string(n, c); }

// A new device of the container, paired as `jid` and saved.
inline std::shared_ptr<Device> PairedDevice(sqlstore::Container& c, const std::string& jid) {
  auto d = c.NewDevice();
  d->ID = types::ParseJID(jid).value();
  auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  account->set_details("details of " + jid);
  account->set_accountsignature(Filled(64, 'a'));
  account->set_accountsignaturekey(Filled(32, 'k'));
  account->set_devicesignature(Filled(64, 'd'));
  d->Account = account;
  util::Error err = d->Save(util::Context::Background());
  EXPECT_OK(err) << err.Message();
  return d;
}

}  // namespace store::testing
