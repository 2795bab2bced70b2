#include "app/database.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <thread>

#include "test_util.h"
#include "tests/expect_ok.h"

namespace app {
namespace {

// Each test gets its own schema, made from the reseller fixture and dropped
// afterwards, so tests can run side by side.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TEST_DATABASE();
    std::random_device rd;
    schema_ = "quelba_t" + std::to_string(rd() % 100000000);
    ASSERT_TRUE(ConnectDatabase(admin_, testing::TestDbConfig(testing::Env("QUELBA_TEST_DB_NAME"))));
    ASSERT_OK(admin_->Exec("CREATE DATABASE " + schema_, {}));
    cfg_ = testing::TestDbConfig(schema_);
    ASSERT_TRUE(ConnectDatabase(db_, cfg_));
    // Comment lines first, then one statement per ';'.
    std::string fixture;
    std::istringstream in(testing::ReadFile(testing::Env("QUELBA_TEST_FIXTURE_SQL")));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("--", 0) != 0) fixture += line + "\n";
    }
    size_t pos = 0;
    for (size_t end; (end = fixture.find(';', pos)) != std::string::npos; pos = end + 1) {
      std::string stmt = fixture.substr(pos, end - pos);
      if (stmt.find_first_not_of(" \n") == std::string::npos) continue;
      ASSERT_OK(db_->Exec(stmt, {})) << stmt;
    }
  }
  void TearDown() override {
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

TEST_F(DatabaseTest, ConnectReusesALiveHandleAndReplacesADeadOne) {
  DbPool* before = db_.get();
  ASSERT_TRUE(ConnectDatabase(db_, cfg_));
  EXPECT_EQ(db_.get(), before);

  Config wrong = cfg_;
  wrong.PortIrs = "1";  // nothing listens there
  DbHandle dead;
  EXPECT_FALSE(ConnectDatabase(dead, wrong));
  ASSERT_TRUE(dead);
  DbPool* dead_ptr = dead.get();
  ASSERT_TRUE(ConnectDatabase(dead, cfg_));
  EXPECT_NE(dead.get(), dead_ptr);

  Config bad_port = cfg_;
  bad_port.PortIrs = "33x";
  DbHandle none;
  EXPECT_FALSE(ConnectDatabase(none, bad_port));
  Config bad_password = cfg_;
  bad_password.PasswordIrs = "wrong";
  DbHandle denied;
  EXPECT_FALSE(ConnectDatabase(denied, bad_password));
}

TEST_F(DatabaseTest, InsertStoresHostileTextUnchangedWithServerDigest) {
  const std::string text = "1'); DROP TABLE info; -- \"quoted\" ; SELECT * FROM x";
  ASSERT_OK(InsertPesanTerima(db_, "2025/02/19 10:11:12", "term1", "08123", text, "key-text"));
  ASSERT_OK(InsertPesanTerima(db_, "2025/02/19 10:11:13", "term1", "08124", "b", "k2"));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pesanterimacentergt"), "2");
  EXPECT_EQ(Scalar("SELECT pesan FROM pesanterimacentergt WHERE pengirim='08123'"), text);
  EXPECT_EQ(Scalar("SELECT kunci FROM pesanterimacentergt WHERE pengirim='08123'"),
            Scalar("SELECT md5(sha1('key-text'))"));
  EXPECT_EQ(Scalar("SELECT WaktuTerima FROM pesanterimacentergt WHERE pengirim='08123'"),
            "2025-02-19 10:11:12");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM info"), "0");  // still there
}

TEST_F(DatabaseTest, OutboxReturnsTodaysRowsForTheTerminalOnly) {
  ASSERT_OK(db_->Exec(
      "INSERT INTO pesankirimcenterGT (WaktuKirim, userserver, untukuser, isi) VALUES "
      "(NOW(), 'term1', '0811', 'hari ini'), (NOW() - INTERVAL 1 DAY, 'term1', '0812', 'kemarin'),"
      "(NOW(), 'term2', '0813', 'lain')",
      {}));
  auto read = GetPesanTerima(db_, "term1");
  ASSERT_OK(read);
  const auto& rows = *read;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].UserServer, "term1");
  EXPECT_EQ(rows[0].UntukUser, "0811");
  EXPECT_EQ(rows[0].Isi, "hari ini");
  EXPECT_EQ(rows[0].WaktuKirim.size(), 19u);  // "YYYY-MM-DD HH:MM:SS" as text
  EXPECT_GT(rows[0].IdPesanKirim, 0);

  ASSERT_OK(DeleteData(db_, std::to_string(rows[0].IdPesanKirim)));
  ASSERT_OK(DeleteData(db_, std::to_string(rows[0].IdPesanKirim)));  // gone already: no error
  auto again = GetPesanTerima(db_, "term1");
  ASSERT_OK(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pesankirimcenterGT"), "2");
}

TEST_F(DatabaseTest, OutboxReadErrorsDropAllRows) {
  ASSERT_OK(db_->Exec(
      "INSERT INTO pesankirimcenterGT (WaktuKirim, userserver, untukuser, isi) VALUES "
      "(NOW(), 'term1', '0811', 'ok'), (NOW(), 'term1', '0812', NULL)",
      {}));
  auto read = GetPesanTerima(db_, "term1");
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().Message().find("NULL"), std::string::npos);

  ASSERT_OK(db_->Exec("UPDATE pesankirimcenterGT SET isi='x'", {}));
  ASSERT_OK(db_->Exec("ALTER TABLE pesankirimcenterGT ADD COLUMN extra INT", {}));
  read = GetPesanTerima(db_, "term1");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().Message(), "sql: expected 6 destination arguments in Scan, not 5");
}

TEST_F(DatabaseTest, PriceRouteIsTheLastRow) {
  auto jalur = GetJalurHarga(db_);
  ASSERT_OK(jalur);
  EXPECT_EQ(*jalur, "");
  ASSERT_OK(db_->Exec("INSERT INTO info VALUES ('satu'), ('dua'), ('tiga')", {}));
  jalur = GetJalurHarga(db_);
  ASSERT_OK(jalur);
  EXPECT_EQ(*jalur, "tiga");
  ASSERT_OK(db_->Exec("INSERT INTO info VALUES (NULL)", {}));
  EXPECT_FALSE(GetJalurHarga(db_).ok());
  ASSERT_OK(db_->Exec("DROP TABLE info", {}));
  EXPECT_FALSE(GetJalurHarga(db_).ok());
}

TEST_F(DatabaseTest, PoolServesSeveralThreadsAtOnce) {
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (!InsertPesanTerima(db_, "2025/02/19 10:11:12", "t", std::to_string(t), "m", "k").ok())
          ++failures;
        if (!GetPesanTerima(db_, "t").ok()) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pesanterimacentergt"), "120");
}

TEST_F(DatabaseTest, DroppedConnectionsAreReplaced) {
  // Kill every idle connection of the pool from the server side.
  ASSERT_OK(GetJalurHarga(db_));
  DbPool::Rows rows;
  ASSERT_OK(admin_->Query(
      "SELECT id FROM information_schema.processlist WHERE db = ?", {schema_}, &rows));
  for (auto& r : rows.rows) (void)admin_->Exec("KILL " + *r[0], {});
  EXPECT_OK(GetJalurHarga(db_));
}

}  // namespace
}  // namespace app
