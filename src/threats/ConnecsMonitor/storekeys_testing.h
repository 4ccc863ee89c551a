// For the monitor's tests: what the window store holds on disk, read through
// an environment of the test's own. Close the monitor's store first: one
// process must not hold the same LMDB file open twice.
#pragma once

#include <gtest/gtest.h>
#include <lmdb.h>

#include <string>
#include <vector>

namespace ConnecsMonitor {

// The keys of the named database `name` of the store file at `path`, in
// order; empty when the database does not exist.
inline std::vector<std::string> StoreKeys(const std::string& path, const char* name) {
  std::vector<std::string> keys;
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  mdb_env_set_maxdbs(env, 4);
  EXPECT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_RDONLY, 0600), 0) << path;
  MDB_txn* txn = nullptr;
  mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  MDB_dbi db = 0;
  if (txn != nullptr && mdb_dbi_open(txn, name, 0, &db) == 0) {
    MDB_cursor* cur = nullptr;
    mdb_cursor_open(txn, db, &cur);
    MDB_val k{}, v{};
    for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
      keys.emplace_back(static_cast<const char*>(k.mv_data), k.mv_size);
    }
    mdb_cursor_close(cur);
  }
  if (txn != nullptr) mdb_txn_abort(txn);
  mdb_env_close(env);
  return keys;
}

}  // namespace ConnecsMonitor
