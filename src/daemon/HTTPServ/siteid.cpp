#include "daemon/HTTPServ/siteid.h"

#include <charconv>

#include "core/futils/caller.h"
#include "core/log/log.h"
#include "daemon/HTTPServ/replies.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/rows.h"

namespace HTTPServ {

namespace {

// Digits only: StrToInt reads "5x" as 5 and "abc" as 0.
std::optional<std::int64_t> ParseID(std::string_view text) {
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || id <= 0) {
    return std::nullopt;
  }
  return id;
}

}  // namespace

std::optional<std::int64_t> ExistingSiteID(Context& ctx, std::string_view name) {
  const std::optional<std::int64_t> id = ParseID(ctx.Param(name));
  if (!id) {
    OutFalse(ctx, "site not found");
    return std::nullopt;
  }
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
