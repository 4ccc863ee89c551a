/*
 * Reads the trusted networks into a sorted set without duplicates, each entry checked to be fit
 * for an ipset line. Failures are logged, not returned: a failed connection or query gives an
 * empty set, and a read that breaks off gives what was collected so far, without the defaults.
 */
#include "threats/MyNets/MyNets.h"

#include <boost/algorithm/string/replace.hpp>

#include "core/futils/caller.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/rows.h"
#include "storage/ipclass/addresses.h"

namespace MyNets {

std::set<std::string> TrustedNets() {
  const std::string tag = futils::GetCalleRuntime();
  constexpr const char* kQuery = "SELECT ipaddr FROM networks_infos WHERE trusted=1 AND enabled=1";
  std::set<std::string> nets;
  auto db = SqliteConns::InterfacesConnectRO();
  if (!db) {
    rplog::Error("{}: Error Connecting to DB {}", tag, db.error().text());
    return nets;
  }
  auto st = dbpool::Query(**db, kQuery);
  if (!st) {
    rplog::Error("{}:{} {}", tag, kQuery, st.error().text());
    return nets;
  }
  auto r = dbpool::ForEachRow(
      *st, tag + ":",
      [&](dbpool::Statement& row) -> futils::Result<> {
        auto text = dbpool::StrictText(row, 0);
        if (!text) return text.error();
        std::string net = boost::algorithm::replace_all_copy(*text, "/255.255.255.0", "/24");
        if (net == "0.0.0.0/0.0.0.0") return {};
        // The text goes into an ipset script line: anything else than an
        // address, a network or a range would add commands of its own.
        if (!ipclass::IsValidIPorCDIRorRange(net)) {
          rplog::Warn("{}: trusted network {:?} is no address or network, skipped", tag, net);
          return {};
        }
        nets.insert(std::move(net));
        return {};
      },
      dbpool::QueryErrors::kFirstStep,
      [&](const futils::Error& e) { rplog::Error("{}:{} {}", tag, kQuery, e.text()); });
  if (!r) return nets;
  // Also reached when there were rows but each was skipped above, so the private networks stand in
  // for a list with no usable entry.
  if (nets.empty()) {
    nets = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};
  }
  return nets;
}

}  // namespace MyNets
