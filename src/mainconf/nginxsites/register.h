// Puts the site-type writers of this area into the one-site build's
// dispatch. The daemon calls it once at start-up; tests call it before
// building sites through SitesBuilder::Run.
#pragma once

namespace nginxsites {

void RegisterSiteWriters();

}  // namespace nginxsites
