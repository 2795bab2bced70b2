// Container: the device store's database (SQLite), its schema upgrades and
// the device rows. One per process; the gateway opens "file:wa.db?_foreign_keys=on".
//
// Every connection is opened with foreign keys as the address asks (the
// schema's cascades need them: Upgrade refuses a database without them),
// a busy timeout of 5 s so concurrent writers wait for each other instead of
// failing, WAL journal mode so readers never block the writer, and
// synchronous=NORMAL (consistent after a crash; WAL keeps it atomic).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "store/device.h"
#include "store/sqlstore/sqlite.h"
#include "util/logger.h"

namespace store::sqlstore {

class CachedLIDMap;

class Container : public DeviceContainer, public std::enable_shared_from_this<Container> {
 public:
  // Opens the database ("failed to open database: %w"), builds the container
  // and upgrades the schema ("failed to upgrade database: %w").
  static util::Result<std::shared_ptr<Container>> New(const Ctx& ctx, std::string_view dialect,
                                                      std::string_view address, util::LoggerPtr log = nullptr);
  static std::shared_ptr<Container> NewWithDB(std::shared_ptr<sqlite::DB> db, std::string_view dialect,
                                              util::LoggerPtr log = nullptr);

  util::Error Upgrade(const Ctx& ctx);

  // Every device row in the database's order. On a row error the devices
  // read so far are kept in *out and the error is returned.
  util::Error GetAllDevices(const Ctx& ctx, std::vector<std::shared_ptr<Device>>* out);
  // The first stored device, or a new unsaved one when there is none.
  util::Result<std::shared_ptr<Device>> GetFirstDevice(const Ctx& ctx);
  // The device with this JID, or null (and no error) when there is none.
  util::Result<std::shared_ptr<Device>> GetDevice(const Ctx& ctx, const types::JID& jid);
  // A new device with fresh keys; nothing is written.
  std::shared_ptr<Device> NewDevice();

  util::Error PutDevice(const Ctx& ctx, Device& device) override;
  util::Error DeleteDevice(const Ctx& ctx, Device& device) override;
  util::Error Close();

  sqlite::DB& db() const { return *db_; }
  const util::LoggerPtr& log() const { return log_; }
  const std::string& dialect() const { return dialect_; }

  // The hidden-user-id map shared by every device of the container.
  std::shared_ptr<CachedLIDMap> LIDMap;

 private:
  Container(std::shared_ptr<sqlite::DB> db, std::string dialect, util::LoggerPtr log);
  void AttachStores(Device& device);
  util::Result<std::shared_ptr<Device>> ScanDevice(sqlite::Rows& rows);

  std::shared_ptr<sqlite::DB> db_;
  std::string dialect_;
  util::LoggerPtr log_;
};

// "device JID must be known before accessing database"
const util::Error& ErrDeviceIDMustBeSet();

}  // namespace store::sqlstore
