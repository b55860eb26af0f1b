// Reading 10 000 rows of (integer, real, text) from an encrypted database: the wrapper's result set
// with its typed getters against the same loop written on the raw SQLCipher C API, on the same
// connection in the same run. Both copy the text into a std::string, as a caller would.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "sqdb/sq_database.h"

namespace {

constexpr int kRows = 10000;
const char* const kQuery = "select n, r, s from Reading";

// Owns a temporary folder and the one keyed database in it that the three benchmarks read.
class Fixture {
  public:
    Fixture() {
        // mkdtemp overwrites the XXXXXX in place, so this must be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/sqdb-bench-XXXXXX";
        if (!mkdtemp(dir)) std::abort();
        dir_ = dir;
        db_ = std::make_unique<sqdb::SQDatabase>(dir_ + "/bench.db");
        // The key has to follow open and precede the first statement, because SQLCipher needs it
        // before it touches any page.
        if (!db_->open() || !db_->setKey("memfill.q")) std::abort();
        db_->executeUpdate("create table Reading (n integer, r real, s text)");
        // One transaction around all the inserts means one commit to disk instead of 10 000.
        db_->beginTransaction();
        for (int i = 0; i < kRows; ++i) {
            // Row 3, for example, holds 3, 1.5 and "row text number 3".
            db_->executeUpdate("insert into Reading values (?, ?, ?)", i, i * 0.5,
                               "row text number " + std::to_string(i));
        }
        db_->commit();
    }
    ~Fixture() {
        // Members are destroyed only after this body ends, so the database is released by hand
        // before its folder is deleted.
        db_.reset();
        std::filesystem::remove_all(dir_);
    }
    sqdb::SQDatabase& db() { return *db_; }

  private:
    std::string dir_;
    std::unique_ptr<sqdb::SQDatabase> db_;
};

Fixture& fixture() {
    // Built on the first call, which each benchmark makes before its timed loop, so filling the
    // table is not measured.
    static Fixture f;
    return f;
}

void BM_RawCApi(benchmark::State& state) {
    sqlite3* handle = fixture().db().sqliteHandle();
    for (auto _ : state) {
        std::int64_t sumN = 0;
        double sumR = 0;
        std::size_t textBytes = 0;
        sqlite3_stmt* stmt = nullptr;
        // Preparing and finalizing inside the loop makes each iteration pay for compiling the
        // query as well as stepping through it.
        sqlite3_prepare_v2(handle, kQuery, -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            sumN += sqlite3_column_int64(stmt, 0);
            sumR += sqlite3_column_double(stmt, 1);
            const unsigned char* text = sqlite3_column_text(stmt, 2);
            // The byte count is asked for after the text, since fetching the text may convert the
            // value; a NULL column gives "" and 0 bytes.
            std::string s(text ? reinterpret_cast<const char*>(text) : "",
                          static_cast<std::size_t>(sqlite3_column_bytes(stmt, 2)));
            textBytes += s.size();
        }
        sqlite3_finalize(stmt);
        // Keeps the compiler from discarding the reads as unused. A full pass sums n to 49 995
        // 000.
        benchmark::DoNotOptimize(sumN);
        benchmark::DoNotOptimize(sumR);
        benchmark::DoNotOptimize(textBytes);
    }
    // Counts rows, so the reported rate is rows per second.
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_WrapperTypedGettersByIndex(benchmark::State& state) {
    sqdb::SQDatabase& db = fixture().db();
    for (auto _ : state) {
        std::int64_t sumN = 0;
        double sumR = 0;
        std::size_t textBytes = 0;
        auto rs = db.executeQuery(kQuery);
        while (rs->next()) {
            sumN += rs->longForColumnIndex(0);
            sumR += rs->doubleForColumnIndex(1);
            std::optional<std::string> s = rs->stringForColumnIndex(2);
            // An empty optional adds 0 bytes, matching the raw loop's treatment of NULL.
            textBytes += s ? s->size() : 0;
        }
        benchmark::DoNotOptimize(sumN);
        benchmark::DoNotOptimize(sumR);
        benchmark::DoNotOptimize(textBytes);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

// The by-name getters the data model uses: one case-insensitive map lookup per read.
void BM_WrapperTypedGettersByName(benchmark::State& state) {
    sqdb::SQDatabase& db = fixture().db();
    for (auto _ : state) {
        std::int64_t sumN = 0;
        double sumR = 0;
        std::size_t textBytes = 0;
        auto rs = db.executeQuery(kQuery);
        while (rs->next()) {
            // With three reads per row, one iteration makes 30 000 lookups by name.
            sumN += rs->longForColumn("n");
            sumR += rs->doubleForColumn("r");
            std::optional<std::string> s = rs->stringForColumn("s");
            textBytes += s ? s->size() : 0;
        }
        benchmark::DoNotOptimize(sumN);
        benchmark::DoNotOptimize(sumR);
        benchmark::DoNotOptimize(textBytes);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

// The time shown is for a whole pass: 5000 microseconds would mean 0.5 per row.
BENCHMARK(BM_RawCApi)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WrapperTypedGettersByIndex)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WrapperTypedGettersByName)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
