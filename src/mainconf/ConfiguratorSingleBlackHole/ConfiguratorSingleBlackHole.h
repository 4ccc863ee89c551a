// The default server of the appliance (site type 14): it takes every
// request whose host matches no published site on ports 80 and 443 of each
// interface that some site listens on, lets only the appliance itself in
// and closes every other connection without an answer. The one-site build
// calls Build for type 14.
#pragma once

#include <string>
#include <vector>

#include "mainconf/nginxsites/writer.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace ConfiguratorSingleBlackHole {

using NginxStructs::NginxSingleMainConf;

// Writes <BasePath>/reverse.d/0-<id>.conf and tests the main configuration
// of the tree. The result carries the file text only when the test passed
// (or was skipped).
nginxsites::BuildResult Build(bool staging, NginxSingleMainConf site);

// What the text of the default server is made of, read before it is
// generated: each listened interface with its kernel address.
struct Interface {
  std::string name, address;
};
struct Inputs {
  std::string tls, status_include, acme;
  std::vector<Interface> interfaces;
  std::vector<nginxsites::NamedText> side_files;  // the status server, for the writer
};
Inputs Read(const NginxSingleMainConf& site);

// The server file; no I/O.
nginxsites::SiteTexts Texts(const NginxSingleMainConf& site, const Inputs& in);

// The distinct interface names of stream_ports, in query order; never
// empty: "eth0" stands in when nothing is known, and follows the names
// read before a row that could not be read.
std::vector<std::string> allListensInterfaces();

}  // namespace ConfiguratorSingleBlackHole
