// Schema of the device store and its versioned upgrades.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "store/sqlstore/sqlite.h"
#include "util/logger.h"

namespace store::sqlstore {

inline constexpr int kLatestVersion = 9;
inline constexpr int kLatestCompat = 8;
inline constexpr const char* kVersionTable = "sorvix_version";

struct UpgradeStep {
  int from;
  int to;
  int compat;
  std::string message;
  std::function<util::Error(sqlite::Conn&)> apply;
};

// The steps by the version they start from; there is no step from 1.
const std::vector<UpgradeStep>& UpgradeSteps();

// The wrapped error of a too-new schema: "unsupported database schema version".
const util::Error& ErrUnsupportedDatabaseVersion();

// Brings the database to the latest version, each step in its own
// transaction together with the new version row.
util::Error Upgrade(const util::Context& ctx, sqlite::DB& db, const util::LoggerPtr& log);

// Reads the version row: (version, compat); (0, 0) when there is none.
util::Error ReadVersion(sqlite::Conn& conn, int* version, int* compat);

}  // namespace store::sqlstore
