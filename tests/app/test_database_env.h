// The private reseller database of the tests, the bench and the screenshots
// tool: scripts/mariadb-test.sh starts it and exports QUELBA_TEST_DB_HOST,
// _PORT, _USER, _PASSWORD and _NAME.
#pragma once

#include <cstdlib>
#include <string>

#include "app/config.h"

namespace app::testing {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline bool HaveTestDatabase() { return !Env("QUELBA_TEST_DB_PORT").empty(); }

// The default configuration, reaching the test database's schema `database`.
inline Config TestDbConfig(const std::string& database) {
  Config c = DefaultConfig();
  c.AlamatIrs = Env("QUELBA_TEST_DB_HOST");
  c.PortIrs = Env("QUELBA_TEST_DB_PORT");
  c.UsernameIrs = Env("QUELBA_TEST_DB_USER");
  c.PasswordIrs = Env("QUELBA_TEST_DB_PASSWORD");
  c.NamaIrs = database;
  return c;
}

// The same for the schema the script made (QUELBA_TEST_DB_NAME).
inline Config TestDbConfig() { return TestDbConfig(Env("QUELBA_TEST_DB_NAME")); }

}  // namespace app::testing
