// Creates and upgrades the tables and indexes of the statistics database
// that the statistics and the WAF reports write. Called by the start-up pass
// (at start and after SIGHUP), by the command line before the WAF background
// processing, and by the WAF workers when one of these tables is missing.
#pragma once

namespace PrepareDatabase {

// Does nothing, silently, when DisablePostGres is 1, when neither user of
// the schema runs (EnableNginx 0 and the WAF, EnableModSecurityIngix, not 1)
// or when the statistics server does not run. Otherwise every statement is safe to
// repeat: a second run changes nothing apart from emptying
// modsecurity_linked_tags. Failures are logged at error level. Runs one at
// a time in the process: concurrent CREATE TABLE IF NOT EXISTS can fail.
void Run();

}  // namespace PrepareDatabase
