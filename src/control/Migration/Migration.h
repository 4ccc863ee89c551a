// One-time rewrites of files left by earlier versions, run at every start
// and on SIGHUP by the start-up pass (in a task of its own) and by the
// "migration" flag. Idempotent: a second run changes nothing. It reloads
// nginx, so it lives beside the nginx service code rather than in core.
#pragma once

namespace Migration {

// Runs every migration: debugServerToSockets.
void Start();

// Moves each site's debug server block ("/etc/nginx/root-directives/
// ServerDebug.<id>.conf") from its TCP listener to the unix socket
// "/run/nginx/status-servs/<id>.sock": the first listen line that is not a
// unix socket is replaced, and nginx is reloaded once when any file changed.
void debugServerToSockets();

}  // namespace Migration
