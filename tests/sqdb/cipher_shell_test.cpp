// The encrypted file against the real counterparts: Debian's sqlcipher shell reads what we write and
// we read what it writes; the plain sqlite3 shell cannot; a wrong key is a clear error.
#include <gtest/gtest.h>

#include "platform/foundation/log.h"
#include "sqdb/sq_database.h"
#include "tests/sqdb/sqdb_test_util.h"

using platform::LogCapture;
using sqdb::SQDatabase;

namespace {

// Runs the sqlcipher shell on `path` with `script` on its standard input; returns stdout+stderr.
std::string runShell(const std::string& shell, const std::string& path, const std::string& script,
                     int* status) {
    // The script goes through a file, so quotes and line breaks in the SQL meet no command-line
    // quoting. The two paths stand between single quotes in the command and so must hold none
    // themselves.
    std::string scriptPath = (testsupport::tempDir() / "script.sql").string();
    testsupport::writeFile(scriptPath, script);
    std::string out;
    *status = testsupport::runCommand(shell + " '" + path + "' < '" + scriptPath + "' 2>&1", &out);
    return out;
}

// Each test starts from a fresh path and lets one side, the wrapper or the sqlcipher shell, write
// the file before the other side opens it. Agreement between the two shows that key handling and
// page format match, which a test using the wrapper alone could not show.
class CipherShellTest : public testing::Test {
  protected:
    void SetUp() override {
        DUDIR_NEED_PROGRAMS("sqlcipher");
        path_ = sqdbtest::tempDatabasePath("shader.o");
    }
    // A file made by the wrapper with `key`, holding two rows.
    void makeKeyedFile(const std::string& key) {
        // The connection is local to this helper and is gone before the caller opens the same file
        // by other means. The key has to be set after open() and before the first statement,
        // because that statement reads or writes the first page.
        SQDatabase db(path_);
        ASSERT_TRUE(db.open());
        ASSERT_TRUE(db.setKey(key));
        ASSERT_TRUE(db.executeUpdate("create table Temperament (ID integer primary key, Name text)"));
        ASSERT_TRUE(db.executeUpdate("insert into Temperament values (?, ?)", 1, "Equal"));
        ASSERT_TRUE(db.executeUpdate("insert into Temperament values (?, ?)", 33, "Werckmeister III"));
    }
    std::string path_;
};

TEST_F(CipherShellTest, WrapperFileOpensInTheShellWithItsKey) {
    makeKeyedFile("memfill.q");
    int status = 0;
    std::string out = runShell("sqlcipher", path_,
                               "PRAGMA key='memfill.q';\nPRAGMA integrity_check;\n"
                               "select Name from Temperament order by ID;\n",
                               &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "ok\nEqual\nWerckmeister III\n");

    // The shell accepts any key text at first; the select is what has to decrypt a page and fails.
    // The check is on the message, not on the exit status.
    out = runShell("sqlcipher", path_, "PRAGMA key='not the key';\nselect count(*) from Temperament;\n",
                   &status);
    EXPECT_NE(out.find("file is encrypted or is not a database"), std::string::npos) << out;
}

TEST_F(CipherShellTest, ShellFileOpensInTheWrapper) {
    int status = 0;
    std::string out = runShell("sqlcipher", path_,
                               "PRAGMA key='from the shell';\ncreate table t (a, b);\n"
                               "insert into t values (1, 'één'), (2, x'0001');\n",
                               &status);
    ASSERT_EQ(status, 0) << out;
    SQDatabase db(path_);
    ASSERT_TRUE(db.open());
    ASSERT_TRUE(db.setKey("from the shell"));
    // The accented text checks that UTF-8 passes unchanged between the two programs.
    EXPECT_EQ(db.stringForQuery("select b from t where a = ?", 1), "één");
    // The blob begins with a zero byte, so a read that treated it as a C string would come back
    // empty instead of with two bytes.
    EXPECT_EQ(db.dataForQuery("select b from t where a = 2"), (platform::Bytes{0, 1}));
}

TEST_F(CipherShellTest, AfterRekeyOnlyTheNewKeyWorks) {
    makeKeyedFile("old key");
    {
        SQDatabase db(path_);
        ASSERT_TRUE(db.open());
        ASSERT_TRUE(db.setKey("old key"));
        // Rekeying has to decrypt the existing pages before it writes them again, so the old key
        // must be set first. The count after it shows that the same connection goes on working
        // under the new key.
        ASSERT_TRUE(db.rekey("new key"));
        EXPECT_EQ(db.intForQuery("select count(*) from Temperament"), 2);
    }
    {
        SQDatabase db(path_);
        ASSERT_TRUE(db.open());
        // Setting the outdated key still succeeds; the query below is the first thing to notice
        // it.
        ASSERT_TRUE(db.setKey("old key"));
        LogCapture log;
        EXPECT_EQ(db.executeQuery("select count(*) from Temperament"), nullptr);
        EXPECT_EQ(db.lastErrorCode(), SQLITE_NOTADB);
    }
    {
        SQDatabase db(path_);
        ASSERT_TRUE(db.open());
        // These are the bytes of "new key", so the text call and the data call must lead to the
        // same key.
        platform::Bytes key{'n', 'e', 'w', ' ', 'k', 'e', 'y'};
        ASSERT_TRUE(db.setKeyWithData(&key));
        EXPECT_EQ(db.intForQuery("select count(*) from Temperament"), 2);
        // Null data is refused with false, not taken as an empty key.
        EXPECT_FALSE(db.setKeyWithData(nullptr));
        EXPECT_FALSE(db.rekeyWithData(nullptr));
    }
    int status = 0;
    std::string out =
        runShell("sqlcipher", path_, "PRAGMA key='new key';\nselect count(*) from Temperament;\n", &status);
    EXPECT_EQ(out, "2\n");
    out = runShell("sqlcipher", path_, "PRAGMA key='old key';\nselect count(*) from Temperament;\n", &status);
    EXPECT_NE(out.find("file is encrypted or is not a database"), std::string::npos) << out;
}

TEST_F(CipherShellTest, PlainSqliteShellRefusesTheFile) {
    // The fixture asks for sqlcipher alone, so this test names its second program itself.
    DUDIR_NEED_PROGRAMS("sqlite3");
    makeKeyedFile("memfill.q");
    int status = 0;
    std::string out = runShell("sqlite3", path_, "select count(*) from Temperament;\n", &status);
    EXPECT_NE(status, 0);
    // This shell words the error differently from the sqlcipher shell, hence the different search
    // text.
    EXPECT_NE(out.find("file is not a database"), std::string::npos) << out;
}

TEST_F(CipherShellTest, WrongKeyIsAClearErrorNeverACrash) {
    makeKeyedFile("memfill.q");
    SQDatabase db(path_);
    ASSERT_TRUE(db.open());
    EXPECT_TRUE(db.setKey("wrong")) << "a wrong key is only found out by the first statement";
    LogCapture log;
    EXPECT_EQ(db.executeQuery("select * from Temperament"), nullptr);
    EXPECT_FALSE(db.executeUpdate("insert into Temperament values (2, 'x')"));
    // A failed query gives 0, the same answer as an empty table; only the error code tells the two
    // apart.
    EXPECT_EQ(db.intForQuery("select count(*) from Temperament"), 0);
    EXPECT_FALSE(db.tableExists("Temperament"));
    EXPECT_FALSE(db.goodConnection());
    EXPECT_TRUE(log.contains("DB Error: 26 \"file is encrypted or is not a database\""));
    EXPECT_EQ(db.lastErrorCode(), SQLITE_NOTADB);
    EXPECT_TRUE(db.close());

    // Without any key the file is unreadable too, and stays intact.
    SQDatabase plain(path_);
    ASSERT_TRUE(plain.open());
    EXPECT_EQ(plain.executeQuery("select * from Temperament"), nullptr);
    plain.close();
    SQDatabase good(path_);
    ASSERT_TRUE(good.open());
    ASSERT_TRUE(good.setKey("memfill.q"));
    // Two rows, not three: the insert refused under the wrong key left nothing behind.
    EXPECT_EQ(good.intForQuery("select count(*) from Temperament"), 2);
}

TEST(SqlCipherLinkTest, TheProgramLinksSqlCipherAndNotPlainSqlite) {
    std::string out;
    // The link resolves to the running test binary, so ldd lists the libraries this very program
    // loads.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    ASSERT_EQ(testsupport::runCommand("ldd '" + self + "'", &out), 0);
    EXPECT_NE(out.find("libsqlcipher"), std::string::npos) << out;
    // Both libraries export the same sqlite3_ names. With both loaded, calls could bind to the
    // plain one, which knows nothing of keys.
    EXPECT_EQ(out.find("libsqlite3"), std::string::npos) << out;
    EXPECT_NE(SQDatabase::sqliteLibVersion().find("3.15"), std::string::npos)
        << "the SQLite under SQLCipher 3.4, not the system's SQLite";
}

}  // namespace
