#include "mainconf/nginxsites/livebatch.h"

#include <re2/re2.h>

#include <algorithm>
#include <numeric>
#include <optional>

#include "control/nginxtools/checkconfig.h"
#include "control/nginxtools/staging.h"
#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/journal.h"
#include "core/futils/root.h"
#include "core/log/log.h"

namespace nginxsites {

namespace {

using Sites = std::vector<std::size_t>;  // positions of sites in the batch

// The file nginx stopped at: "... in /etc/nginx/reverse.d/0-2.conf:12".
const RE2 kNamedFile(R"re( in (/[^:\s]+):[0-9]+)re");

// Errors of the whole tree, which nginx reports without a file: a limit
// that the sites reach together, the lack of a global block, or a test that
// ran out of time (each probe would take as long). (An unknown variable is
// reported without a file too, but one site uses it.)
const RE2 kTreeWide(
    R"re(worker_connections are not enough|could not build [a-z_]*hash|[Tt]oo many open files|no "events" section|timed out after [0-9]+ seconds)re");

}  // namespace

struct LiveBatch::State {
  // The batch open on this thread, if any.
  static State*& Open() {
    thread_local State* open = nullptr;
    return open;
  }

  struct Site {
    std::int64_t id = 0;
    std::string site_file;
    bool keep_rejected = false;
  };

  void Resolve();
  std::vector<bool> Flags(const Sites& a, const Sites& b = {}) const;
  void ShowOnly(const std::vector<bool>& shown);
  std::optional<std::string> TestWith(const std::vector<bool>& shown);
  void Split(const std::string& failure, const Sites& candidates, Sites& first,
             Sites& second) const;
  void Reject(std::size_t i, const std::string& error);

  std::optional<nginxtools::LiveTreeTurn> turn;
  // The batch's files are synced once, before nginx reads them.
  std::optional<futils::DeferredSync> sync;
  State* outer = nullptr;
  bool finished = false;
  const std::string base = futils::Root(kLiveTree);
  const std::string main_conf = base + "/nginx.conf";
  futils::WriteSeries series{base};
  std::vector<Site> sites;
  std::vector<bool> shown;                           // the sites whose files are in place
  std::vector<bool> last_tested;                     // the sites in place at the last test
  std::vector<std::optional<std::string>> rejected;  // nginx's message for a site put back
  int tests = 0;
};

LiveBatch::LiveBatch() : state_(std::make_unique<State>()) {
  state_->turn.emplace(nginxtools::LiveTreeTurn::Kind::kWhole);
  state_->outer = State::Open();
  State::Open() = state_.get();
  state_->sync.emplace();
}

LiveBatch::~LiveBatch() {
  if (!state_->finished) (void)Finish();
}

bool LiveBatch::Defer(const NginxStructs::NginxSingleMainConf& site, const SiteFiles& files,
                      RejectedCopy rejected) {
  State* s = State::Open();
  if (s == nullptr || !files.live || files.journal->tree() != s->series.tree()) return false;
  if (auto r = s->series.Add(*files.journal); !r) {
    rplog::Warn("{} site {}: {}", futils::GetCalleRuntime(), site.ID, r.error().text());
  }
  s->sites.push_back({site.ID, files.site_file, rejected == RejectedCopy::kKeep});
  s->shown.push_back(true);
  s->rejected.emplace_back();
  return true;
}

std::vector<LiveBatch::Rejected> LiveBatch::Finish() {
  State& s = *state_;
  if (s.finished) return {};
  s.finished = true;
  State::Open() = s.outer;
  if (auto r = s.sync->Flush(); !r) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), r.error().text());
  }
  s.Resolve();
  s.sync.reset();
  std::vector<Rejected> out;
  for (std::size_t i = 0; i < s.sites.size(); ++i) {
    if (s.rejected[i]) out.push_back({s.sites[i].id, *s.rejected[i]});
  }
  if (!s.sites.empty()) {
    rplog::Info("{} {} sites written, {} tests of {}, {} put back", futils::GetCalleRuntime(),
                s.sites.size(), s.tests, s.main_conf, out.size());
  }
  s.turn.reset();
  return out;
}

std::vector<bool> LiveBatch::State::Flags(const Sites& a, const Sites& b) const {
  std::vector<bool> flags(sites.size(), false);
  for (const auto* set : {&a, &b}) {
    for (const std::size_t i : *set) flags[i] = true;
  }
  return flags;
}

void LiveBatch::State::ShowOnly(const std::vector<bool>& flags) {
  if (flags == shown) return;
  if (auto r = series.Show(flags); !r) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), r.error().text());
  }
  shown = flags;
}

std::optional<std::string> LiveBatch::State::TestWith(const std::vector<bool>& flags) {
  ShowOnly(flags);
  last_tested = flags;
  ++tests;
  auto tested = nginxtools::CheckConfig(main_conf);
  if (tested) return std::nullopt;
  return tested.error().text();
}

void LiveBatch::State::Split(const std::string& failure, const Sites& candidates, Sites& first,
                             Sites& second) const {
  // When the file nginx stopped at belongs to one candidate alone, that one
  // is tried on its own first: one test finds the usual single clash.
  std::string named;
  if (RE2::PartialMatch(failure, kNamedFile, &named)) {
    const auto writers = series.Writers(named);
    if (writers.size() == 1 &&
        std::find(candidates.begin(), candidates.end(), writers[0]) != candidates.end()) {
      for (const std::size_t c : candidates) (c == writers[0] ? second : first).push_back(c);
      return;
    }
  }
  const auto half = candidates.begin() + static_cast<std::ptrdiff_t>(candidates.size() / 2);
  first.assign(candidates.begin(), half);
  second.assign(half, candidates.end());
}

void LiveBatch::State::Reject(std::size_t i, const std::string& error) {
  const std::string tag = futils::GetCalleRuntime();
  const Site& site = sites[i];
  rplog::Error("{} site {}: {}", tag, site.id, error);
  if (site.keep_rejected) {
    auto with = shown;
    with[i] = true;
    ShowOnly(with);
    KeepFailedConfig(main_conf, site.site_file, base);
  }
  for (const auto& path : series.Changed(i)) {
    rplog::Warn("{} Putting {} back as it was before this build", tag, path);
  }
  rejected[i] = error;
}

// Invariant of each round: the tree fails with `passing` and `candidates`
// in place (nginx's message in `failure`) and passes with `passing` alone
// (once tested: `passing_tested`). Halving the candidates keeps it until
// one is left; that one is put back and the sites set aside meanwhile
// (`pending`) are the next round's candidates.
void LiveBatch::State::Resolve() {
  const std::string tag = futils::GetCalleRuntime();
  if (sites.empty()) return;
  auto failure = TestWith(shown);
  if (!failure) return;
  // An error of the whole tree: no site alone explains it, and each probe
  // would be a test of the whole tree.
  if (!RE2::PartialMatch(*failure, kNamedFile) && RE2::PartialMatch(*failure, kTreeWide)) {
    rplog::Error("{} {} fails as a whole, the {} sites of this rebuild go back: {}", tag, main_conf,
                 sites.size(), *failure);
    for (auto& r : rejected) r = *failure;
    ShowOnly(Flags({}));
    return;
  }
  rplog::Warn(
      "{} {} fails with the files of the {} sites of this rebuild: looking for the sites "
      "that make it fail",
      tag, main_conf, sites.size());

  Sites passing, pending;
  Sites candidates(sites.size());
  std::iota(candidates.begin(), candidates.end(), std::size_t{0});
  bool passing_tested = false;
  while (true) {
    while (candidates.size() > 1) {
      Sites first, second;
      Split(*failure, candidates, first, second);
      if (auto f = TestWith(Flags(passing, first))) {
        pending.insert(pending.begin(), second.begin(), second.end());
        candidates = std::move(first);
        failure = std::move(f);
      } else {
        passing.insert(passing.end(), first.begin(), first.end());
        passing_tested = true;
        candidates = std::move(second);
      }
    }
    if (!passing_tested) {
      if (auto f = TestWith(Flags({}))) {
        rplog::Error("{} {} still fails without the files of this rebuild's sites: {}", tag,
                     main_conf, *f);
        for (const auto* set : {&candidates, &pending}) {
          for (const std::size_t i : *set) Reject(i, *f);
        }
        ShowOnly(Flags({}));
        return;
      }
      passing_tested = true;
    }
    Reject(candidates.front(), *failure);
    if (pending.empty()) break;
    candidates = std::move(pending);
    pending.clear();
    failure = TestWith(Flags(passing, candidates));
    if (!failure) return;
  }
  // The tree as it passed: the passing sites alone.
  const auto final_flags = Flags(passing);
  ShowOnly(final_flags);
  if (final_flags != last_tested) {
    if (auto f = TestWith(final_flags)) {
      rplog::Error("{} {} fails after the failing sites went back: {}", tag, main_conf, *f);
    }
  }
}

}  // namespace nginxsites
