/*
 * Tests a column for NULL before converting it, because a plain Text read gives an empty string
 * for NULL, which a caller could not tell from a stored one. The refusal is returned, not logged.
 */
#include "storage/dbpool/rows.h"

#include "core/log/log.h"

namespace dbpool {

void LogScanError(std::string_view prefix, std::string_view error) {
  rplog::Error("{} Error while scanning row {}", prefix, error);
}

futils::Result<std::string> StrictText(const Statement& st, int column) {
  if (st.IsNull(column)) return futils::Fail("converting NULL to string is unsupported");
  return st.Text(column);
}

futils::Result<std::int64_t> NotNullInt64(const Statement& st, int column) {
  if (st.IsNull(column)) return futils::Fail("converting NULL to int64 is unsupported");
  return st.Int64(column);
}

}  // namespace dbpool
