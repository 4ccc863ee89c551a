// The three dictionaries of WAF event texts in the statistics database
// (rule messages, rule explanations, whole audit reports): each text is kept
// once and named by its row id. A process-wide cache of ids spares the
// lookups of texts already seen. Also the daily pruning of old events and
// reports and the clearing of the cache when it grows too large.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/futils/result.h"
#include "storage/apostgres/apostgres.h"

namespace modsecurity {

using apostgres::HandlePtr;

// The id of a rule message, inserting it the first time. A message over 512
// characters is stored cut, keyed by the MD5 of the whole text.
[[nodiscard]] futils::Result<std::int64_t> MessageToMessageID(HandlePtr db, std::string_view text);
// The id of an explanation; 0 on any failure.
std::int64_t ExplainToExplainID(HandlePtr db, std::string_view text);
// The id of an audit report given as the path of its copy in the copy
// directory (keyed by the copy's name) or as its text (keyed by its MD5).
// The copy is deleted once its report row exists; a path that is not a
// plain name of the copy directory is neither read nor deleted and answers
// "O bytes len" like an empty copy. An empty `created` takes
// the current local time.
[[nodiscard]] futils::Result<std::int64_t> ReportToID(HandlePtr db, std::string_view report,
                                                      std::string_view created);

// Clears the id cache when it holds 50000 entries or more.
void CleanupCacheIfNeeded();
// Deletes events and reports older than ModSecurityRetentionDays (7 when
// below 1), then the report copies of that age that no record consumed.
[[nodiscard]] futils::Result<> CleanDatabase();

namespace internal {
// A usable handle: `db` when it answers, a fresh one when its connection
// was lost.
[[nodiscard]] futils::Result<HandlePtr> ensureDBConnection(HandlePtr db);
std::int64_t GetModSecurityReportMemMessageMap(std::string_view key);
void storeInCache(std::string_view key, std::int64_t id);
void cleanupCacheIfNeeded(std::size_t limit);
std::size_t CacheAdded();
// The message text as stored: at most `limit` characters, never cut inside
// a UTF-8 character.
std::string CutMessage(std::string_view text, std::size_t limit);
}  // namespace internal

}  // namespace modsecurity
