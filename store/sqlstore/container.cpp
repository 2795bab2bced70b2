/*
 * Saves devices as rows of one SQLite table and turns those rows back into Device objects that are
 * ready to use. The schema has to be upgraded before any row is read or written; New does this
 * itself. A fresh device starts with keys but no JID, and gets its stores on the first PutDevice,
 * once its JID is known. A loaded device gets them in ScanDevice, which both GetAllDevices and
 * GetDevice use. All devices share the container's database handle, logger and LIDMap, while each
 * has an SQLStore bound to its own JID.
 */
#include "store/sqlstore/container.h"

#include <cstdio>

#include "proto/WAAdv.pb.h"
#include "store/sqlstore/lid_map.h"
#include "store/sqlstore/sqlstore.h"
#include "store/sqlstore/upgrade.h"
#include "util/crypto.h"
#include "util/format.h"

namespace store::sqlstore {
namespace {

// The order is a contract: PutDevice binds its values in this order and ScanDevice reads them back
// by position. For example signed_pre_key_id is the eighth name, so it is bound as $8 and read as
// column 7. A new column belongs at the end, with both methods and the placeholder list changed
// together.
constexpr const char* kDeviceColumns =
    "jid, lid, facebook_uuid, registration_id, noise_key, identity_key, signed_pre_key, signed_pre_key_id, "
    "signed_pre_key_sig, adv_key, adv_details, adv_account_sig, adv_account_sig_key, adv_device_sig, platform, "
    "business_name, push_name";

// Sixteen bytes give 32 hex digits, cut at offsets 8, 12, 16 and 20 into the usual 8-4-4-4-12
// groups.
std::string UUIDText(const std::array<uint8_t, 16>& u) {
  std::string hex = util::HexEncode(std::span<const uint8_t>(u.data(), u.size()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Dashes are dropped wherever they stand, so 32 bare digits parse as well as the 36-character
// form. On a bad digit *out may already hold the bytes before it, so callers must ignore it when
// this returns false.
bool ParseUUID(const std::string& text, std::array<uint8_t, 16>* out) {
  std::string hex;
  for (char c : text) {
    if (c != '-') hex += c;
  }
  if (hex.size() != 32) return false;
  for (size_t i = 0; i < 16; i++) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

const util::Error& ErrIllegalLength() {
  static const util::Error err = util::Error::New("database returned byte array with illegal length");
  return err;
}

// Copies only when the length is exactly N, and leaves *out untouched otherwise.
template <size_t N>
bool Fixed(const std::vector<uint8_t>& b, std::array<uint8_t, N>* out) {
  if (b.size() != N) return false;
  std::copy(b.begin(), b.end(), out->begin());
  return true;
}

std::string Str(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }
std::vector<uint8_t> Vec(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

const util::Error& ErrDeviceIDMustBeSet() {
  static const util::Error err = util::Error::New("device JID must be known before accessing database");
  return err;
}

Container::Container(std::shared_ptr<sqlite::DB> db, std::string dialect, util::LoggerPtr log)
    : db_(std::move(db)), dialect_(std::move(dialect)), log_(log ? std::move(log) : util::NoopLogger()) {
  // Built in the body and not in the initializer list: LIDMap is declared before db_ and log_, so
  // an initializer would read both before they are constructed.
  LIDMap = std::make_shared<CachedLIDMap>(db_, log_);
}

util::Result<std::shared_ptr<Container>> Container::New(const Ctx& ctx, std::string_view dialect,
                                                        std::string_view address, util::LoggerPtr log) {
  util::Error err;
  std::shared_ptr<sqlite::DB> db;
  // A wrong dialect, a bad address and a failed open all end in err, so they leave through the
  // same wrapped return below.
  if (dialect != "sqlite3" && dialect != "sqlite") {
    err = util::NewError("sql: unknown driver {:?} (forgotten import?)", dialect);
  } else {
    auto opts = sqlite::ParseDSN(address);
    if (!opts.ok()) {
      err = opts.error();
    } else {
      auto opened = sqlite::DB::Open(*opts);
      if (opened.ok()) {
        db = std::move(*opened);
      } else {
        err = opened.error();
      }
    }
  }
  if (!err.ok()) return util::Wrap(err, "failed to open database");
  // db is copied here, not moved, because the failure path below still needs it to close the
  // database.
  auto container = NewWithDB(db, dialect, std::move(log));
  if (util::Error up = container->Upgrade(ctx); !up.ok()) {
    (void)db->Close();  // the upgrade error is the one to report
    return util::Wrap(up, "failed to upgrade database");
  }
  return container;
}

// Leaves the schema alone, so the caller has to run Upgrade. The constructor is private, which
// rules out make_shared; going through a shared_ptr here is what makes shared_from_this work
// later.
std::shared_ptr<Container> Container::NewWithDB(std::shared_ptr<sqlite::DB> db, std::string_view dialect,
                                                util::LoggerPtr log) {
  return std::shared_ptr<Container>(new Container(std::move(db), std::string(dialect), std::move(log)));
}

util::Error Container::Upgrade(const Ctx& ctx) { return sqlstore::Upgrade(ctx, *db_, log_); }

util::Error Container::Close() { return db_->Close(); }

// ID is left unset and no stores are attached, since an SQLStore needs the JID. The caller fills
// in the ID and then calls PutDevice.
std::shared_ptr<Device> Container::NewDevice() {
  auto device = std::make_shared<Device>();
  device->Log = log_;
  device->NoiseKey = NewKeyPair();
  device->IdentityKey = NewKeyPair();
  uint8_t reg[4];
  util::crypto::RandomBytes(reg);
  // Joins the bytes with the first one highest: 12 34 56 78 in hex becomes 0x12345678. The casts
  // keep a first byte of 0x80 or more from being shifted into the sign bit of an int.
  device->RegistrationID = uint32_t(reg[0]) << 24 | uint32_t(reg[1]) << 16 | uint32_t(reg[2]) << 8 | reg[3];
  device->AdvSecretKey.resize(32);
  util::crypto::RandomBytes(device->AdvSecretKey);
  // Signed by the identity key, so that key must exist first.
  device->SignedPreKey = device->IdentityKey.CreateSignedPreKey(1);
  device->Container = shared_from_this();
  return device;
}

// The SQLStore takes the JID as it is now, so the device's ID must be set before this runs. One
// object serves all the per-device interfaces; only LIDs is shared across devices.
void Container::AttachStores(Device& device) {
  auto s = std::make_shared<SQLStore>(shared_from_this(), device.GetJID());
  device.Identities = s;
  device.Sessions = s;
  device.PreKeys = s;
  device.SenderKeys = s;
  device.AppStateKeys = s;
  device.AppState = s;
  device.Contacts = s;
  device.ChatSettings = s;
  device.MsgSecrets = s;
  device.PrivacyTokens = s;
  device.EventBuffer = s;
  device.LIDs = LIDMap;
  device.Container = shared_from_this();
  device.Initialized = true;
}

util::Error Container::PutDevice(const Ctx& ctx, Device& device) {
  types::JID id = device.GetJID();
  if (id.IsEmpty()) return ErrDeviceIDMustBeSet();
  // Used when the device has no account, so the four account columns get empty blobs.
  const WAAdv::ADVSignedDeviceIdentity empty_account;
  const WAAdv::ADVSignedDeviceIdentity& account = device.Account ? *device.Account : empty_account;
  // An all-zero UUID means none and is stored as NULL, which ScanDevice skips when loading.
  bool uuid_zero = std::all_of(device.FacebookUUID.begin(), device.FacebookUUID.end(), [](uint8_t b) { return b == 0; });
  // Without a signature a full-length array of zeros is stored, so the row still passes the length
  // check in ScanDevice.
  Signature64 spk_sig{};
  if (device.SignedPreKey.Signature) spk_sig = *device.SignedPreKey.Signature;
  sqlite::Params params = {
      id.String(),
      device.GetLID().Value(),
      uuid_zero ? sqlite::Value{} : sqlite::Value{UUIDText(device.FacebookUUID)},
      int64_t{device.RegistrationID},
      Bytes(device.NoiseKey.Priv.begin(), device.NoiseKey.Priv.end()),
      Bytes(device.IdentityKey.Priv.begin(), device.IdentityKey.Priv.end()),
      Bytes(device.SignedPreKey.Priv.begin(), device.SignedPreKey.Priv.end()),
      int64_t{device.SignedPreKey.KeyID},
      Bytes(spk_sig.begin(), spk_sig.end()),
      device.AdvSecretKey,
      Vec(account.details()),
      Vec(account.accountsignature()),
      Vec(account.accountsignaturekey()),
      Vec(account.devicesignature()),
      device.Platform,
      device.BusinessName,
      device.PushName,
  };
  util::Error err;
  {
    auto conn = db_->Acquire(ctx);
    if (!conn.ok()) {
      err = conn.error();
    } else {
      // For a JID that is already stored only lid, platform and the two names change. The keys,
      // registration id and account data stay as first inserted, even if the Device now holds
      // others.
      err = (*conn)->Exec(std::string("INSERT INTO sorvix_device (") + kDeviceColumns +
                              ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17) "
                              "ON CONFLICT (jid) DO UPDATE SET lid=excluded.lid, platform=excluded.platform, "
                              "business_name=excluded.business_name, push_name=excluded.push_name",
                          params);
    }
  }
  if (!device.Initialized) AttachStores(device);
  return err;
}

util::Error Container::DeleteDevice(const Ctx& ctx, Device& device) {
  types::JID id = device.GetJID();
  if (id.IsEmpty()) return ErrDeviceIDMustBeSet();
  auto conn = db_->Acquire(ctx);
  if (!conn.ok()) return conn.error();
  util::Error err = (*conn)->Exec("DELETE FROM sorvix_device WHERE jid=$1", {id.String()});
  // The sessions went with the row.
  if (auto* sql = dynamic_cast<SQLStore*>(device.Sessions.get())) sql->ForgetSessionRecords();
  return err;
}

// Reads the row the cursor is on, so the caller must have had a true Next() first.
util::Result<std::shared_ptr<Device>> Container::ScanDevice(sqlite::Rows& rows) {
  auto device = std::make_shared<Device>();
  device->Log = log_;
  auto jid = types::ParseJID(rows.Text(0));
  if (!jid.ok()) return util::Wrap(jid.error(), "failed to scan session");
  device->ID = *jid;
  if (!rows.IsNull(1)) {
    types::JID lid;
    if (util::Error err = lid.Scan(types::SQLValue{rows.Text(1)}); !err.ok())
      return util::Wrap(err, "failed to scan session");
    device->LID = lid;
  }
  if (!rows.IsNull(2)) {
    std::vector<uint8_t> raw = rows.Blob(2);
    // The length picks the format: 16 bytes are the raw UUID, anything else is parsed as the text
    // PutDevice writes.
    bool ok = raw.size() == 16 ? Fixed(raw, &device->FacebookUUID) : ParseUUID(Str(raw), &device->FacebookUUID);
    if (!ok)
      return util::Wrap(util::NewError("invalid UUID {:?}", Str(raw)), "failed to scan session");
  }
  int64_t reg = rows.Int(3);
  // Stored as a signed 64-bit integer, so the whole unsigned range survives the round trip, up to
  // 4294967295.
  device->RegistrationID = static_cast<uint32_t>(reg);
  Key32 noise, identity, spk;
  Signature64 spk_sig;
  // The blobs are checked before any key is built, so a truncated key fails the load instead of
  // giving a wrong pair.
  if (!Fixed(rows.Blob(4), &noise) || !Fixed(rows.Blob(5), &identity) || !Fixed(rows.Blob(6), &spk) ||
      !Fixed(rows.Blob(8), &spk_sig)) {
    return ErrIllegalLength();
  }
  device->NoiseKey = NewKeyPairFromPrivateKey(noise);
  device->IdentityKey = NewKeyPairFromPrivateKey(identity);
  // Assigning through the base reference replaces just the key pair part; KeyID and Signature are
  // filled in separately below.
  static_cast<KeyPair&>(device->SignedPreKey) = NewKeyPairFromPrivateKey(spk);
  device->SignedPreKey.KeyID = static_cast<uint32_t>(rows.Int(7));
  device->SignedPreKey.Signature = spk_sig;
  device->AdvSecretKey = rows.Blob(9);
  // Account is set on every loaded device. One saved without an account comes back with four empty
  // fields, not a null pointer.
  auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  account->set_details(Str(rows.Blob(10)));
  account->set_accountsignature(Str(rows.Blob(11)));
  account->set_accountsignaturekey(Str(rows.Blob(12)));
  account->set_devicesignature(Str(rows.Blob(13)));
  device->Account = std::move(account);
  device->Platform = rows.Text(14);
  device->BusinessName = rows.Text(15);
  device->PushName = rows.Text(16);
  AttachStores(*device);
  return device;
}

util::Error Container::GetAllDevices(const Ctx& ctx, std::vector<std::shared_ptr<Device>>* out) {
  auto conn = db_->Acquire(ctx);
  if (!conn.ok()) return util::Wrap(conn.error(), "failed to query sessions");
  auto rows = (*conn)->Query(std::string("SELECT ") + kDeviceColumns + " FROM sorvix_device");
  if (!rows.ok()) return util::Wrap(rows.error(), "failed to query sessions");
  while (rows->Next()) {
    auto device = ScanDevice(*rows);
    if (!device.ok()) return device.error();
    out->push_back(std::move(*device));
  }
  // Next() returns false both at the end and on a failure, so only Err() tells a complete list
  // from a cut-off one.
  return rows->Err();
}

// Loads every device to return one, so an unreadable row anywhere fails the call even if the first
// device was fine.
util::Result<std::shared_ptr<Device>> Container::GetFirstDevice(const Ctx& ctx) {
  std::vector<std::shared_ptr<Device>> devices;
  if (util::Error err = GetAllDevices(ctx, &devices); !err.ok()) return err;
  if (devices.empty()) return NewDevice();
  return devices.front();
}

util::Result<std::shared_ptr<Device>> Container::GetDevice(const Ctx& ctx, const types::JID& jid) {
  auto conn = db_->Acquire(ctx);
  if (!conn.ok()) return conn.error();
  auto rows = (*conn)->Query(std::string("SELECT ") + kDeviceColumns + " FROM sorvix_device WHERE jid=$1",
                             {jid.String()});
  if (!rows.ok()) return rows.error();
  if (!rows->Next()) {
    if (!rows->Err().ok()) return rows->Err();
    return std::shared_ptr<Device>{};
  }
  return ScanDevice(*rows);
}

}  // namespace store::sqlstore
