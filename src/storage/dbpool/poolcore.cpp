/*
 * Keeps the idle list, the limits and the count of open slots under one mutex. Take hands out an
 * idle connection or returns an empty pointer, which reserves a slot for a connection the caller
 * opens itself. A slot comes back through Give, or through Abandon when no connection came of it.
 * Connections to be dropped are moved into locals declared before the lock, or returned, so that
 * they are destroyed after it is released.
 */
#include "storage/dbpool/poolcore.h"

namespace dbpool {

// A limit of zero or less is off, and reaching one exactly is allowed: with a lifetime of 300
// seconds, age 300 stays and 301 expires.
bool PoolCore::Expired(const PooledConnection& c, std::chrono::system_clock::time_point now) const {
  if (limits_.lifetime.count() > 0 && now - c.created > limits_.lifetime) return true;
  if (limits_.idle_time.count() > 0 && now - c.returned > limits_.idle_time) return true;
  return false;
}

// Needs mu_ held. Drops from the front, where the connections returned longest ago are, since Give
// appends and Take pops the back.
void PoolCore::TrimIdle(std::vector<Owned>& out) {
  const auto keep = static_cast<std::size_t>(std::max(limits_.max_idle, 0));
  while (idle_.size() > keep) {
    out.push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
    --open_;
  }
}

futils::Result<PoolCore::Owned> PoolCore::Take(
    std::optional<std::chrono::steady_clock::time_point> deadline, std::string_view timeout_error) {
  std::vector<Owned> stale;  // closed outside the lock
  std::unique_lock lock(mu_);
  const auto now = futils::Now();
  for (;;) {
    if (closed_) return futils::Fail(closed_error_);
    // Stale connections free their slots before the limit is checked, so a full pool of them still
    // yields a new slot.
    while (!idle_.empty()) {
      Owned c = std::move(idle_.back());
      idle_.pop_back();
      if (Expired(*c, now) || !c->StillUsable()) {
        --open_;
        stale.push_back(std::move(c));
        continue;
      }
      lock.unlock();
      return c;
    }
    if (limits_.max_open <= 0 || open_ < limits_.max_open) break;
    if (!deadline) {
      freed_.wait(lock);
    } else if (freed_.wait_until(lock, *deadline) == std::cv_status::timeout) {
      lock.unlock();
      return futils::Fail(std::string(timeout_error));
    }
  }
  ++open_;  // the slot is the caller's while its connection opens
  lock.unlock();
  return Owned();
}

void PoolCore::Abandon() {
  std::lock_guard lock(mu_);
  --open_;
  freed_.notify_one();
}

void PoolCore::Give(Owned conn, bool reusable) {
  Owned drop;  // closed outside the lock
  std::lock_guard lock(mu_);
  const auto now = futils::Now();
  if (closed_ || !reusable || Expired(*conn, now) ||
      static_cast<int>(idle_.size()) >= std::max(limits_.max_idle, 0)) {
    --open_;
    drop = std::move(conn);
  } else {
    conn->returned = now;
    idle_.push_back(std::move(conn));
  }
  // Due in both cases: a waiter finds an idle connection or a free slot.
  freed_.notify_one();
}

std::vector<PoolCore::Owned> PoolCore::CloseIdle() {
  std::vector<Owned> idle;
  std::lock_guard lock(mu_);
  if (closed_) return idle;
  closed_ = true;
  idle.swap(idle_);
  // Leased connections stay counted until Give.
  open_ -= static_cast<int>(idle.size());
  freed_.notify_all();
  return idle;
}

bool PoolCore::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void PoolCore::SetMaxOpenConns(int n) {
  std::vector<Owned> drop;
  std::lock_guard lock(mu_);
  limits_.max_open = n;
  if (n > 0 && limits_.max_idle > n) limits_.max_idle = n;
  TrimIdle(drop);
  freed_.notify_all();
}

void PoolCore::SetMaxIdleConns(int n) {
  std::vector<Owned> drop;
  std::lock_guard lock(mu_);
  if (limits_.max_open > 0 && n > limits_.max_open) n = limits_.max_open;
  limits_.max_idle = n;
  TrimIdle(drop);
}

void PoolCore::SetConnMaxLifetime(std::chrono::seconds d) {
  std::lock_guard lock(mu_);
  limits_.lifetime = d;
}

void PoolCore::SetConnMaxIdleTime(std::chrono::seconds d) {
  std::lock_guard lock(mu_);
  limits_.idle_time = d;
}

Limits PoolCore::limits() const {
  std::lock_guard lock(mu_);
  return limits_;
}

PoolCore::Stats PoolCore::stats() const {
  std::lock_guard lock(mu_);
  Stats s;
  s.open = open_;
  s.idle = static_cast<int>(idle_.size());
  // Includes slots whose connection is still being opened.
  s.in_use = open_ - s.idle;
  return s;
}

}  // namespace dbpool
