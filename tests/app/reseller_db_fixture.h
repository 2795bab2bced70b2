// A private schema per test, made from the reseller fixture and dropped
// afterwards, so database tests can run side by side.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/database.h"
#include "tests/app/test_util.h"
#include "tests/expect_ok.h"

namespace app::testing {

// Works through two handles: admin_ stays on the shared test schema and creates and drops the
// private one, while db_ is connected to the private schema and is the handle tests query through
// Scalar.
class ResellerDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TEST_DATABASE();
    std::random_device rd;
    // At most eight digits follow the prefix: a draw of 4123456789 gives quelba_t23456789.
    schema_ = "quelba_t" + std::to_string(rd() % 100000000);
    ASSERT_TRUE(
        ConnectDatabase(admin_, testing::TestDbConfig(testing::Env("QUELBA_TEST_DB_NAME"))));
    ASSERT_OK(admin_->Exec("CREATE DATABASE " + schema_, {}));
    cfg_ = testing::TestDbConfig(schema_);
    ASSERT_TRUE(ConnectDatabase(db_, cfg_));
    // Comment lines first, then one statement per ';'.
    std::string fixture;
    std::istringstream in(testing::ReadFile(testing::Env("QUELBA_TEST_FIXTURE_SQL")));
    for (std::string line; std::getline(in, line);) {
      // Only lines that begin with "--" are dropped. They have to go before the split, or a ';'
      // inside such a comment would cut a statement in two.
      if (line.rfind("--", 0) != 0) fixture += line + "\n";
    }
    size_t pos = 0;
    // Every ';' ends a statement, even one inside a quoted value, and text after the last ';' is
    // not run, so the fixture SQL must keep to that form.
    for (size_t end; (end = fixture.find(';', pos)) != std::string::npos; pos = end + 1) {
      std::string stmt = fixture.substr(pos, end - pos);
      if (stmt.find_first_not_of(" \n") == std::string::npos) continue;
      ASSERT_OK(db_->Exec(stmt, {})) << stmt;
    }
  }
  void TearDown() override {
    // GoogleTest calls TearDown after a skipped or failed SetUp too, hence the checks; IF EXISTS
    // covers a CREATE that did not succeed.
    if (admin_ && !schema_.empty()) (void)admin_->Exec("DROP DATABASE IF EXISTS " + schema_, {});
  }

  std::string Scalar(const std::string& sql, const std::vector<std::string>& params = {}) {
    DbPool::Rows rows;
    EXPECT_OK(db_->Query(sql, params, &rows));
    if (rows.rows.empty() || !rows.rows[0][0]) return "<none>";
    return *rows.rows[0][0];
  }

  std::string schema_;
  Config cfg_;
  DbHandle admin_, db_;
};

}  // namespace app::testing
