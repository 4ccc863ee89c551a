// The index of the installed core rule set for the web console: a SQLite
// database listing every rule by id with its message, its text and its
// file, rebuilt from scratch on each run.
#pragma once

#include <string>
#include <vector>

#include "storage/dbpool/dbpool.h"

namespace ModSecParseRules {

// Rebuilds the index from the ".conf" files of the rule-set directory.
// Runs take turns.
void ParseRules();

// Indexes the rules of one file; answers how many it holds, stored or not.
int parseLines(const dbpool::HandlePtr& db, const std::string& path);

// The names of the entries of `path` that are not directories, in name
// order; empty when `path` is not a readable directory.
std::vector<std::string> directoryScan(const std::string& path);

}  // namespace ModSecParseRules
