// The settings store: typed reads and writes of the appliance's settings.
// A setting lives in its file under /etc/zelmar-core/settings/Daemons, in
// the key/value server under "SET:<key>" for 48 hours, and in the temp cache
// for one hour; reads go from the fastest place to the slowest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/futils/caller.h"

namespace sockets {

// Cleans a key: URL-unescaped when it holds "%", then one leading
// "SET:SET:" and one leading "SET:" removed. sanitizeKey("SET:Foo") == "Foo".
std::string sanitizeKey(std::string_view key);

// Never fails: a missing setting is the empty text, and "!nil" is empty.
std::string GET_INFO_STR(std::string_view key);
// The trimmed value as a base-10 integer, 0 when empty or unreadable.
std::int64_t GET_INFO_INT(std::string_view key);
// True for "1", "t", "T", "TRUE", "true", "True"; false for everything else.
bool GET_INFO_BOOL(std::string_view key);

// Writes the trimmed value to the file, the server and the temp cache; an
// empty value deletes the setting. False when the server write failed or
// the key cannot name a settings file.
bool SET_INFO_STR(std::string_view key, std::string_view value);
bool SET_INFO_INT(std::string_view key, std::int64_t number);

// Deletes the server entry and the settings file of the key as given.
bool DELETE_KEY(std::string_view key);

// Empties the temp cache and deletes every setting entry on the server;
// logs who asked.
void ResetTempCache(futils::SourceLocation requester = futils::SourceLocation::current());

// The settings file of a key, or empty when the key cannot name a file
// inside the settings directory (empty, ".", "..", "/" or NUL in it).
std::string SettingsFilePath(std::string_view file_name);

}  // namespace sockets
