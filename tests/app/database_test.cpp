/*
 * Runs the app's database calls against a real server: connecting, storing received messages,
 * reading and deleting outgoing ones, and fetching the price route. Statements under test mostly
 * go through db_, while Exec and Scalar prepare rows and read back what the server holds. The
 * later tests break connections on purpose, by KILL through admin_ or by a proxy in front of the
 * server, then check that the pool recovers and that no row is written twice. A release hook on
 * the pool lets a test watch or delay the moment a connection goes back.
 */
#include "app/database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "test_util.h"
#include "tests/app/db_proxies.h"
#include "tests/app/reseller_db_fixture.h"
#include "tests/expect_ok.h"

namespace app {
namespace {

// Each test gets its own schema, made from the reseller fixture and dropped
// afterwards, so tests can run side by side.
using DatabaseTest = testing::ResellerDbTest;

// Pointer equality of the DbPool tells reuse from replacement: a handle whose pool still answers
// keeps it, a dead one gets another.
TEST_F(DatabaseTest, ConnectReusesALiveHandleAndReplacesADeadOne) {
  DbPool* before = db_.get();
  ASSERT_TRUE(ConnectDatabase(db_, cfg_));
  EXPECT_EQ(db_.get(), before);

  Config wrong = cfg_;
  wrong.PortIrs = "1";  // nothing listens there
  DbHandle dead;
  EXPECT_FALSE(ConnectDatabase(dead, wrong));
  // A failed connect still leaves a pool in the handle, so the next call meets a dead pool rather
  // than an empty handle.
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
  // Pasted into the SQL, the quote and semicolon would end the insert early. Reading the text back
  // unchanged shows it travelled as data.
  const std::string text = "1'); DROP TABLE info; -- \"quoted\" ; SELECT * FROM x";
  ASSERT_OK(InsertPesanTerima(db_, "2025/02/19 10:11:12", "term1", "08123", text, "key-text"));
  ASSERT_OK(InsertPesanTerima(db_, "2025/02/19 10:11:13", "term1", "08124", "b", "k2"));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pesanterimacentergt"), "2");
  EXPECT_EQ(Scalar("SELECT pesan FROM pesanterimacentergt WHERE pengirim='08123'"), text);
  // The server computes the expected digest itself, so the test needs no hash code or fixed value
  // of its own.
  EXPECT_EQ(Scalar("SELECT kunci FROM pesanterimacentergt WHERE pengirim='08123'"),
            Scalar("SELECT md5(sha1('key-text'))"));
  EXPECT_EQ(Scalar("SELECT WaktuTerima FROM pesanterimacentergt WHERE pengirim='08123'"),
            "2025-02-19 10:11:12");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM info"), "0");  // still there
}

TEST_F(DatabaseTest, OutboxReturnsTodaysRowsForTheTerminalOnly) {
  // One row matches; each of the others misses by a single condition, the day for 0812 and the
  // terminal for 0813.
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
  // The row for 0811 is readable, yet the NULL beside it turns the whole result into an error
  // instead of a shorter list.
  ASSERT_OK(
      db_->Exec("INSERT INTO pesankirimcenterGT (WaktuKirim, userserver, untukuser, isi) VALUES "
                "(NOW(), 'term1', '0811', 'ok'), (NOW(), 'term1', '0812', NULL)",
                {}));
  auto read = GetPesanTerima(db_, "term1");
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().Message().find("NULL"), std::string::npos);

  // The NULL has to go first, or it could cause the next error instead of the added column.
  ASSERT_OK(db_->Exec("UPDATE pesankirimcenterGT SET isi='x'", {}));
  ASSERT_OK(db_->Exec("ALTER TABLE pesankirimcenterGT ADD COLUMN extra INT", {}));
  read = GetPesanTerima(db_, "term1");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().Message(), "sql: expected 6 destination arguments in Scan, not 5");
}

TEST_F(DatabaseTest, PriceRouteIsTheLastRow) {
  // An empty table is a valid state and gives an empty route, unlike a NULL route or a missing
  // table, which are errors.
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
  ts.reserve(6);
  for (int t = 0; t < 6; ++t) {
    // The loop variable t is copied because it changes while the thread runs; the rest may be
    // captured by reference since the joins come before the end of the test.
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
  // 6 threads times 20 inserts each.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pesanterimacentergt"), "120");
}

TEST_F(DatabaseTest, DroppedConnectionsAreReplaced) {
  // Kill every idle connection of the pool from the server side.
  ASSERT_OK(GetJalurHarga(db_));
  DbPool::Rows rows;
  // Filtering by schema spares the connections of tests running side by side. Results of KILL are
  // ignored, as a connection may be gone by then.
  ASSERT_OK(admin_->Query("SELECT id FROM information_schema.processlist WHERE db = ?", {schema_},
                          &rows));
  for (auto& r : rows.rows) (void)admin_->Exec("KILL " + *r[0], {});
  EXPECT_OK(GetJalurHarga(db_));
}

// After a server restart every idle connection is stale: the statement
// must not be tried on a second stale one, but on a new connection.
TEST_F(DatabaseTest, AllIdleConnectionsDroppedCostNoStatement) {
  constexpr int kConns = 4;
  // Four statements at once leave four idle connections: each release
  // waits until all four statements have run.
  std::mutex mu;
  std::condition_variable cv;
  int releasing = 0;
  // A thread that finishes early would give its connection back for another to reuse, so each
  // waits here for the fourth. The ten second limit keeps a failure from hanging the test.
  db_->SetReleaseHookForTest([&](int) {
    std::unique_lock<std::mutex> lk(mu);
    ++releasing;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return releasing >= kConns; });
  });
  std::vector<std::thread> ts;
  ts.reserve(kConns);
  for (int i = 0; i < kConns; ++i) ts.emplace_back([&] { EXPECT_OK(GetJalurHarga(db_)); });
  for (auto& t : ts) t.join();
  // The hook refers to local variables, so it is removed before they go out of scope.
  db_->SetReleaseHookForTest(nullptr);
  ASSERT_GE(db_->IdleCount(), static_cast<size_t>(kConns));

  DbPool::Rows rows;
  ASSERT_OK(admin_->Query("SELECT id FROM information_schema.processlist WHERE db = ?", {schema_},
                          &rows));
  for (auto& r : rows.rows) (void)admin_->Exec("KILL " + *r[0], {});
  EXPECT_OK(InsertPesanTerima(db_, "2025/02/19 10:11:12", "term1", "0812", "isi", "k"));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pesanterimacentergt"), "1");
}

TEST_F(DatabaseTest, ConnectionLostAfterTheServerRanAnInsertIsNotRetried) {
  // Declared before db, so the pool is destroyed first, while the proxy still runs.
  testing::CuttingProxy proxy(static_cast<unsigned>(std::stoul(cfg_.PortIrs)));
  Config via_proxy = cfg_;
  via_proxy.PortIrs = std::to_string(proxy.port());
  DbHandle db;
  ASSERT_TRUE(ConnectDatabase(db, via_proxy));  // leaves one idle connection

  // Armed after connecting, so that the insert is the execution that gets cut.
  proxy.CutAfterNextExecute();
  util::Error err = InsertPesanTerima(db, "2025/02/19 10:11:12", "term1", "0812", "isi 50", "k");
  // The proxy counts the cut before it closes the sockets, so the count is in place once the
  // client sees the loss.
  EXPECT_EQ(proxy.cuts(), 1);
  // The server has the row; a second attempt would have written it twice.
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(util::Is(err, ErrOutcomeUnknown())) << err.Message();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pesanterimacentergt"), "1");

  // The pool carries on with a new connection.
  EXPECT_OK(InsertPesanTerima(db, "2025/02/19 10:11:13", "term1", "0812", "isi 51", "k"));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pesanterimacentergt"), "2");
}

TEST_F(DatabaseTest, StatementsAreClosedBeforeTheirConnectionGoesBack) {
  std::vector<int> open_at_release;
  db_->SetReleaseHookForTest([&](int open) { open_at_release.push_back(open); });
  struct Case {
    std::string sql;
    std::vector<std::string> params;
    bool ok;
  } cases[] = {
      {"SELECT ?", {"a"}, true},
      {"SELECT ?", {}, false},                                          // too few arguments
      {"SELECT 1", {"a"}, false},                                       // too many arguments
      {"SELECT * FROM nope", {}, false},                                // server error at prepare
      {"INSERT INTO info VALUES (?)", {std::string(300, 'x')}, false},  // at execute
      {"SELECT jalurharga FROM info", {}, true},
  };
  for (const auto& c : cases) {
    open_at_release.clear();
    DbPool::Rows rows;
    EXPECT_EQ(db_->Query(c.sql, c.params, &rows).ok(), c.ok) << c.sql;
    // The list must be exactly {0}: one release, with no statement open. A failing case that kept
    // its connection would give an empty list.
    EXPECT_EQ(open_at_release, std::vector<int>{0}) << c.sql;
  }
  db_->SetReleaseHookForTest(nullptr);
  EXPECT_EQ(db_->Query("SELECT ?", {}, nullptr).Message(), "sql: expected 1 arguments, got 0");
}

}  // namespace
}  // namespace app
