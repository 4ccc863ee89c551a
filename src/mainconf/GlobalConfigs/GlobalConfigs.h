// The main configuration: Build writes "nginx.conf" and its side files into
// the staging tree or the live tree and has nginx test the result; Check
// keeps the live tree usable (complete nginx.conf, at least one site). Any
// task may call them; one build per mode runs at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "control/nginxtools/modules.h"

namespace GlobalConfigs {

// Writes nginx.conf and its side files into "/etc/nginx-temp/builder"
// (staging) or "/etc/nginx" (live) and tests it. False when a build of the
// same mode is running, a write failed or nginx rejects the file; a failed
// live build puts every file it wrote back as it was.
bool Build(bool staging);

// Rebuilds the live main configuration when "nginx.conf" lacks its events
// block or its syslog access log; otherwise creates the default site when
// "/etc/nginx/reverse.d" holds no site file.
void Check();
// True when "/etc/nginx/reverse.d" holds a file ending in ".conf".
bool IsThereaSite();
// Inserts the default site (type 14) unless one exists and asks the daemon
// to build it.
void CreateDefaultSite();

// Fills the hooks of the lower packages that the main configuration serves:
// the main configuration build of the nginx service control, the per-site
// helpers of the site head, and the certificate files of the Elasticsearch
// front.
void RegisterHooks();

// --- pieces of Build, exposed for tests --------------------------------------

// Worker sizing from the host: below 624288 MiB (or unknown memory, 0) 4
// workers and 1024 connections, else one worker per processor and 8192.
// nginx counts every listening socket as a connection of each worker and
// refuses a tree that listens on more than worker_connections: the
// `listening` sockets come on top of that figure.
struct Sizing {
  std::int64_t workers = 0;
  std::int64_t connections = 0;
  std::int64_t open_files = 0;  // workers * 4096, at most 65535
};
Sizing ComputeSizing(std::int64_t cpus, double memory_mib, std::int64_t listening = 0);

// At least as many sockets as the live tree listens on: each enabled site's
// status socket, a listen of each of its ports (or its default one), and
// the main configuration's own listeners. nginx merges equal addresses, so
// the real number is often smaller.
std::int64_t ListeningSockets();

// The trusted-proxy items of the "set_real_ip_from" parameter: only a text
// of more than 4 characters gives any; items of at least 4 characters that
// are an address, a CIDR network or "unix:" (blanks around ignored). Other
// items are logged and dropped.
// RealIPFrom("10.0.0.0/8,abc,192.168.1.1") returns {"10.0.0.0/8", "192.168.1.1"}.
std::vector<std::string> RealIPFrom(std::string_view parameter);

// Everything the text of nginx.conf depends on.
struct MainConfInput {
  bool staging = false;
  Sizing sizing;
  std::string random_value;               // 64 hex characters, or empty
  bool healthcheck = false;               // NginxActiveHealthCheckDaemonEnabled
  bool traffic_status = false;            // nginx-module-vts compiled in
  bool pagespeed = false;                 // nginx_pagespeed_installed is 1
  bool forwarder = false;                 // SplunkForwarderEnabled is 1
  bool debug = false;                     // NginxDebugMode is 1
  std::vector<std::string> real_ip_from;  // checked items (RealIPFrom)
  std::string load_modules;               // LoadModuleLines() of the modules the tree uses
  // Lua's shared dictionaries and start-up blocks; off when no file of the
  // tree uses Lua: at 1,000 sites the Lua module alone made a third of
  // nginx's test (an SSL context for every location).
  bool lua = true;
};

// The whole text of nginx.conf, ending with a line break. Generates only:
// the caller writes the side files.
std::string MainConfText(const MainConfInput& in);

// A main configuration's text without its random start-up value, which
// every build draws anew: two builds from the same settings give the same
// text, so a difference is a change nginx must load.
// WithoutStartupValue("...\t\tlocal s = \"9f..\"\n...") == "...\t\tlocal s = \n..."
std::string WithoutStartupValue(std::string_view text);

// Text of "maps.d/00_lua.map"; the native search path only with the
// health-check daemon and its two library files.
std::string LuaMapText(bool healthcheck);

using nginxtools::UsesLua;

// The modules that the files the main configuration of the tree `base`
// includes use (nginxtools::ModulesUsedBy): any ".conf" or ".map" file below
// it but nginx.conf and "maps.d/00_lua.map", which follow this answer.
nginxtools::ModuleSet TreeModules(const std::string& base);

// True when nginx.conf of the tree `base` loads Lua.
bool TreeLoadsLua(const std::string& base);

// Rewrites nginx.conf (and "maps.d/00_lua.map" for Lua) of the tree with
// the modules of `used` loaded beside those it loads, unless it loads them
// already or there is no nginx.conf; no test (the caller's build tests the
// tree). For a site build whose text uses a module no file of the tree
// did; the writes stay out of that build's journal (a module loaded for
// nothing passes whatever the build leaves). False when a write failed.
bool LoadModules(bool staging, const nginxtools::ModuleSet& used);

// LoadModules with Lua.
bool LoadLua(bool staging);

}  // namespace GlobalConfigs
