// Helpers of the route tests: the answer of the REST socket as curl -i
// shows it, and the start of the tests that build sites into the live tree
// under a real nginx.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "control/nginxtools/nginxroot_test.h"
#include "sites/SitesBuilder/SitesBuilder.h"
#include "sites/sitehooks/certificates.h"
#include "support/sitebuild.h"

namespace routestest {

struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// The output of "curl -s -i" as a reply.
inline Reply ParseReply(const std::string& out) {
  Reply r;
  const auto split = out.find("\r\n\r\n");
  const std::string head = out.substr(0, split);
  if (split != std::string::npos) r.body = out.substr(split + 4);
  if (head.size() > 12) r.status = std::atoi(head.c_str() + 9);
  const auto at = head.find("\r\nContent-Type: ");
  if (at != std::string::npos) {
    const auto start = at + 16;
    r.content_type = head.substr(start, head.find("\r\n", start) - start);
  }
  return r;
}

// The site-build hooks, `writer` for type 2 sites, `listen` as the
// certificate step, the site tables and both main configurations. Call it
// under ASSERT_NO_FATAL_FAILURE.
template <typename Listen>
void PrepareLiveTree(const nginxtest::NginxRoot& t, SitesBuilder::Writer writer, Listen listen) {
  for (const char* dir : {"/home/zelmar/SQLITE", "/etc/zelmar-core/settings/Daemons", "/run"}) {
    std::filesystem::create_directories(t(dir));
  }
  ASSERT_NO_FATAL_FAILURE(testsupport::RegisterSiteBuildHooks());
  sitehooks::IfFrontEndSSL.Set(listen);
  SitesBuilder::ClearWriters();
  SitesBuilder::RegisterWriter(2, std::move(writer));
  ASSERT_NO_FATAL_FAILURE(testsupport::BuildMainConfigurations());
}

}  // namespace routestest
