/*
 * Runs each lookup synchronously on a c-ares channel of its own. A lookup gets its channel from
 * MakeChannel and starts one query with a callback that fills a local result, then Run polls the
 * sockets until the query ends or the deadline cancels it. The callbacks run inside c-ares calls
 * on the calling thread, so the result can live on the stack without a lock. Run must therefore
 * finish before a lookup returns, or a callback could write to a dead frame.
 */
#include "storage/dnsclient/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace dnsclient {

namespace {

using Steady = std::chrono::steady_clock;

struct ChannelDeleter {
  void operator()(ares_channel c) const { ares_destroy(c); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDeleter>;

// ares_library_init is not meant to run concurrently, so the first caller does it and callers at
// the same moment wait.
void LibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// `server` empty: the system's configuration, or the seam's server when set.
futils::Result<Channel> MakeChannel(std::string server, ares_options opts, int optmask) {
  LibraryInit();
  const std::string seam = SeamServer();
  // A server given by the caller wins over the seam, so ExchangeUDP with a server does not consult
  // it.
  if (server.empty() && !seam.empty()) {
    server = seam;
    // The seam stands for the whole system resolver: no hosts file either.
    static char kDnsOnly[] = "b";
    opts.lookups = kDnsOnly;
    // Without this bit c-ares ignores the lookups field and would read the hosts file as usual.
    optmask |= ARES_OPT_LOOKUPS;
  }
  ares_channel raw = nullptr;
  if (const int rc = ares_init_options(&raw, &opts, optmask); rc != ARES_SUCCESS) {
    return futils::Fail(fmt::format("resolver: {}", ares_strerror(rc)));
  }
  // From here the channel has an owner, so the failure return below destroys it.
  Channel ch(raw);
  if (!server.empty()) {
    // Replaces the servers that ares_init_options took from the system's configuration.
    if (const int rc = ares_set_servers_ports_csv(ch.get(), server.c_str()); rc != ARES_SUCCESS) {
      return futils::Fail(fmt::format("resolver {}: {}", server, ares_strerror(rc)));
    }
  }
  return ch;
}

// Drives the channel until its queries end or the deadline passes; then
// the queries are cancelled (their callbacks see ARES_ECANCELLED).
void Run(ares_channel ch, Deadline deadline) {
  // The socket set is asked for anew on each pass, because handling one event can close sockets or
  // open others.
  while (true) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds[n++] = {socks[i], events, 0};
    }
    if (n == 0) return;  // nothing pending
    const auto now = Steady::now();
    if (now >= deadline) {
      // The callbacks run before ares_cancel returns, so the caller finds a final status in its
      // result.
      ares_cancel(ch);
      return;
    }
    timeval max_tv{};
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    // A remainder of 1500000 microseconds splits into 1 second and 500000 microseconds.
    max_tv.tv_sec = static_cast<long>(left.count() / 1000000);
    max_tv.tv_usec = static_cast<long>(left.count() % 1000000);
    timeval tv{};
    ares_timeout(ch, &max_tv, &tv);
    // poll takes whole milliseconds, so the microseconds round up: 1500 become 2 ms.
    const int wait_ms = static_cast<int>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
    const int pr = ::poll(fds, n, wait_ms);
    if (pr <= 0) {
      // After a timeout or a failed poll there is no socket to serve, but c-ares still needs the
      // call to expire queries that are due. The next pass checks the deadline.
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      // poll reports errors and hangups unasked. They count as readable so that c-ares reads the
      // socket and sees the failure; left out, poll would return at once again and again.
      const bool r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool w = (fds[i].revents & POLLOUT) != 0;
      if (r || w) {
        ares_process_fd(ch, r ? fds[i].fd : ARES_SOCKET_BAD, w ? fds[i].fd : ARES_SOCKET_BAD);
      }
    }
  }
}

std::string StatusText(int status) {
  // Run cancels at the deadline, so to the caller a cancelled query is a timeout.
  if (status == ARES_ECANCELLED) return "i/o timeout";
  if (status == ARES_ENOTFOUND) return "no such host";
  return ares_strerror(status);
}

struct Outcome {
  bool done = false;
  // Starts as a failure, so a query whose callback did not run cannot pass for an empty answer.
  int status = ARES_ETIMEOUT;
  std::vector<std::string> values;
};

// A name without records of the type asked answers no values.
futils::Result<std::vector<std::string>> Values(const Outcome& out, const std::string& name) {
  if (out.status == ARES_ENODATA) return std::vector<std::string>{};
  // A name that does not exist is an error here, unlike an existing name without such records.
  if (out.status != ARES_SUCCESS) {
    return futils::Fail(fmt::format("lookup {}: {}", name, StatusText(out.status)));
  }
  return out.values;
}

}  // namespace

std::string SeamServer() {
  const char* v = std::getenv("REVERSE_PROXY_DNS_SERVER");
  return v == nullptr ? std::string() : std::string(v);
}

futils::Result<std::vector<std::string>> LookupAddr(std::string_view address, Deadline deadline) {
  const std::string text(address);
  // Room for either family; an IPv4 address uses the first four bytes.
  unsigned char raw[16];
  int family = AF_INET;
  std::size_t size = 4;
  if (inet_pton(AF_INET, text.c_str(), raw) != 1) {
    family = AF_INET6;
    size = 16;
    if (inet_pton(AF_INET6, text.c_str(), raw) != 1) {
      return futils::Fail(fmt::format("invalid IP: {}", text));
    }
    // An IPv4-mapped address has its PTR under in-addr.arpa.
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(raw, kMapped, sizeof(kMapped)) == 0) {
      std::memmove(raw, raw + 12, 4);
      family = AF_INET;
      size = 4;
    }
  }
  auto ch = MakeChannel("", ares_options{}, 0);
  if (!ch) return ch.error();
  Outcome out;
  ares_gethostbyaddr(
      ch->get(), raw, static_cast<int>(size), family,
      [](void* arg, int status, int, hostent* host) {
        auto* o = static_cast<Outcome*>(arg);
        o->done = true;
        o->status = status;
        if (status != ARES_SUCCESS || host == nullptr) return;
        // The hostent belongs to c-ares and ends with the callback, so names are copied. The main
        // name and the aliases share this filter: host.test. and host.test give one entry, and a
        // name of dots alone gives none.
        auto add = [o](const char* name) {
          std::string n(name);
          while (n.ends_with('.')) n.pop_back();
          if (!n.empty() && std::find(o->values.begin(), o->values.end(), n) == o->values.end()) {
            o->values.push_back(n);
          }
        };
        if (host->h_name != nullptr) add(host->h_name);
        for (char** a = host->h_aliases; a != nullptr && *a != nullptr; ++a) add(*a);
      },
      &out);
  Run(ch->get(), deadline);
  return Values(out, text);
}

futils::Result<std::vector<std::string>> LookupIP(std::string_view host, Deadline deadline) {
  const std::string name(host);
  auto ch = MakeChannel("", ares_options{}, 0);
  if (!ch) return ch.error();
  Outcome out;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  ares_getaddrinfo(
      ch->get(), name.c_str(), nullptr, &hints,
      [](void* arg, int status, int, ares_addrinfo* res) {
        auto* o = static_cast<Outcome*>(arg);
        o->done = true;
        o->status = status;
        if (status == ARES_SUCCESS && res != nullptr) {
          char text[INET6_ADDRSTRLEN];
          for (ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
            // The address bytes sit at different offsets in the two socket address types, so the
            // family picks the cast.
            const void* a = n->ai_family == AF_INET
                                ? static_cast<const void*>(
                                      &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr)
                                : static_cast<const void*>(
                                      &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr);
            if (inet_ntop(n->ai_family, a, text, sizeof(text)) != nullptr) {
              o->values.emplace_back(text);
            }
          }
        }
        // The callback owns the address list and must free it whatever the status.
        if (res != nullptr) ares_freeaddrinfo(res);
      },
      &out);
  Run(ch->get(), deadline);
  // Values is not used here because a host without any address is an error, not an empty list.
  if (out.status != ARES_SUCCESS) {
    return futils::Fail(fmt::format("lookup {}: {}", name, StatusText(out.status)));
  }
  if (out.values.empty()) return futils::Fail(fmt::format("lookup {}: no such host", name));
  return out.values;
}

futils::Result<std::vector<std::string>> LookupTXT(std::string_view name, Deadline deadline) {
  const std::string text(name);
  auto ch = MakeChannel("", ares_options{}, 0);
  if (!ch) return ch.error();
  Outcome out;
  ares_query(
      ch->get(), text.c_str(), ns_c_in, ns_t_txt,
      [](void* arg, int status, int, unsigned char* abuf, int alen) {
        auto* o = static_cast<Outcome*>(arg);
        o->done = true;
        o->status = status;
        if (status != ARES_SUCCESS) return;
        ares_txt_ext* txt = nullptr;
        // The parser's status replaces the query's, so a reply that arrived but cannot be parsed
        // is reported as a failure.
        o->status = ares_parse_txt_reply_ext(abuf, alen, &txt);
        for (ares_txt_ext* t = txt; t != nullptr; t = t->next) {
          // A record can hold several strings, and record_start marks the first of each record.
          // The strings first and second of one record become firstsecond, while two records give
          // two values.
          if (t->record_start || o->values.empty()) o->values.emplace_back();
          o->values.back().append(reinterpret_cast<const char*>(t->txt), t->length);
        }
        if (txt != nullptr) ares_free_data(txt);
      },
      &out);
  Run(ch->get(), deadline);
  return Values(out, text);
}

futils::Result<std::string> ExchangeUDP(const std::string& server, const std::string& query,
                                        std::chrono::milliseconds timeout) {
  ares_options opts{};
  // Answers of every code come back to the caller; a truncated answer is
  // taken as it is.
  opts.flags = ARES_FLAG_NOCHECKRESP | ARES_FLAG_IGNTC | ARES_FLAG_NOSEARCH;
  // One try means one datagram, which the caller relies on for its single query.
  opts.tries = 1;
  opts.timeout = static_cast<int>(timeout.count());
  auto ch = MakeChannel(server, opts, ARES_OPT_FLAGS | ARES_OPT_TRIES | ARES_OPT_TIMEOUTMS);
  if (!ch) return ch.error();
  struct Answer {
    int status = ARES_ETIMEOUT;
    std::string bytes;
  } answer;
  // The query is already a complete message, so it is sent as bytes instead of being built from a
  // name.
  ares_send(
      ch->get(), reinterpret_cast<const unsigned char*>(query.data()),
      static_cast<int>(query.size()),
      [](void* arg, int status, int, unsigned char* abuf, int alen) {
        auto* a = static_cast<Answer*>(arg);
        a->status = status;
        if (status == ARES_SUCCESS && abuf != nullptr) {
          // c-ares frees its buffer after the callback, hence the copy.
          a->bytes.assign(reinterpret_cast<const char*>(abuf), static_cast<std::size_t>(alen));
        }
      },
      &answer);
  Run(ch->get(), Steady::now() + timeout);
  if (answer.status != ARES_SUCCESS) {
    return futils::Fail(fmt::format("read udp {}: {}", server, StatusText(answer.status)));
  }
  return answer.bytes;
}

}  // namespace dnsclient
