# Reading rows through SQResultSet's typed getters against the same loop on the raw SQLCipher C API.
dudir_bench(sqdb SOURCES sqdb_bench.cpp LIBS sqdb)
