// The hardening block of a site's server block: a guard that refuses the
// request methods the site does not allow and, when hardening is on, fixed
// locations and request tests that close the connection (444) on common
// probes and injections. The site-type writers call Build through
// sitehooks::Section::kGenericHarden; pure, any thread.
#pragma once

#include <string>

#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace GenericHarden {

// The block's text. With the default methods and hardening off:
//   "#\tAllowed Protocols <tag>\nif ($request_method !~ ^(POST|GET|HEAD|OPTIONS|PUT)$ ) {\n"
//   "\t\treturn 444;\n}\n#\t Generic Harden disabled <tag>"
// With hardening on the text ends with a newline. A method that is not a
// plain upper-case word is left out with a comment and a warning.
std::string Build(const NginxStructs::NginxSingleMainConf& site);

// Fills sitehooks::Section::kGenericHarden with Build.
void RegisterHooks();

}  // namespace GenericHarden
