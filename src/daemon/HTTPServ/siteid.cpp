/*
 * Turns a route's id text into a site id only once it parses, is positive and is found in
 * nginx_services, and writes the refusal itself, so a caller that gets nothing back just returns.
 */
#include "daemon/HTTPServ/siteid.h"

#include "core/futils/caller.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "daemon/HTTPServ/replies.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/rows.h"

namespace HTTPServ {

std::optional<std::int64_t> ExistingSiteID(Context& ctx, std::string_view name) {
  // The whole text as a number: StrToInt reads "5x" as 5 and "abc" as 0.
  const std::optional<std::int64_t> id = futils::ParseDecimal(ctx.Param(name));
  if (!id || *id <= 0) {
    OutFalse(ctx, "site not found");
    return std::nullopt;
  }
  // Starts as a failure so that a branch below has to replace it: with the connect error, the
  // query error or the outcome of the step.
  futils::Result<bool> row = futils::Fail("no database");
  if (auto db = SqliteConns::NginxConnectRO(); !db) {
    row = db.error();
  } else if (auto st = dbpool::Query(**db, "SELECT ID FROM nginx_services WHERE ID=?", *id); !st) {
    row = st.error();
  } else {
    row = st->Step();
  }
  if (!row) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), row.error().text());
    OutFalse(ctx, row.error().text());
    return std::nullopt;
  }
  if (!*row) {
    OutFalse(ctx, "site not found");
    return std::nullopt;
  }
  return id;
}

}  // namespace HTTPServ
