// The live step of a whole rebuild. While a LiveBatch is open on a thread,
// the live builds of that thread write their files without testing the
// live tree: TestSiteFile hands each site's changes over. Finish then tests
// the whole tree once and, when nginx refuses it, finds the sites that make
// it fail by testing halves of them, puts their previous files back and
// names each with nginx's message. The daemon's all-sites compile opens
// one; builds on other threads wait for its end (nginxtools::LiveTreeTurn),
// since the tree may fail nginx's test until then.
//
//   nginxsites::LiveBatch batch;
//   for (const auto id : ids) (void)SitesBuilder::Run(id, false, false, false);
//   for (const auto& rejected : batch.Finish()) report(rejected.id, rejected.error);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mainconf/nginxsites/writer.h"

namespace nginxsites {

class LiveBatch {
 public:
  // A site whose files were put back, with nginx's message.
  struct Rejected {
    std::int64_t id = 0;
    std::string error;
  };

  // Opens the batch on the calling thread and waits for the live tree's
  // turn.
  LiveBatch();
  // Finishes the batch when Finish was not called.
  ~LiveBatch();
  LiveBatch(const LiveBatch&) = delete;
  LiveBatch& operator=(const LiveBatch&) = delete;

  // Closes the batch and tests the live tree. When the test fails: the
  // sites whose files make it fail, in the order they were built, each put
  // back as it was before its build; afterwards the tree passes nginx's
  // test. A site is put back only when adding it to sites that pass makes
  // the tree fail; when the tree fails even without any site of the batch,
  // every site is put back (as their own live tests would have done).
  [[nodiscard]] std::vector<Rejected> Finish();

  // --- called by TestSiteFile -------------------------------------------
  // True when a batch is open on this thread and took the live build's
  // changes (its journal is left empty).
  static bool Defer(const NginxStructs::NginxSingleMainConf& site, const SiteFiles& files,
                    RejectedCopy rejected);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace nginxsites
