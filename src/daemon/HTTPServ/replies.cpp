/*
 * Builds the fixed JSON reply forms and puts them into a request's context. OutTrue, OutFalse and
 * restStatus pass their text through WriteJSON, the one place that sets the content type and the
 * status.
 */
#include "daemon/HTTPServ/replies.h"

#include "core/futils/jsonwriter.h"

namespace HTTPServ {

void WriteJSON(Context& ctx, std::string_view json) {
  // Replaces a status set earlier but keeps reply text already there. A handler that calls this
  // twice would send two JSON documents in a row.
  ctx.SetHeader("Content-Type", "application/json;charset=UTF-8");
  ctx.status = 200;
  ctx.reply.append(json);
}

std::string StatusReplyTrue() {
  futils::JsonWriter w(2);
  w.BeginObject();
  w.Key("Status");
  w.Bool(true);
  w.Key("Info");
  w.String("");
  w.Key("Error");
  w.String("");
  w.Key("Version");
  w.String("");
  w.EndObject();
  return w.Take();
}

std::string StatusReplyFalse(std::string_view message) {
  futils::JsonWriter w(2);
  w.BeginObject();
  w.Key("Status");
  w.Bool(false);
  w.Key("Info");
  w.String("");
  w.Key("Error");
  w.String(message);
  w.EndObject();
  return w.Take();
}

void OutTrue(Context& ctx) { WriteJSON(ctx, StatusReplyTrue()); }

void OutFalse(Context& ctx, std::string_view message) { WriteJSON(ctx, StatusReplyFalse(message)); }

void restStatus(Context& ctx) {
  // The reply never changes: encode it once.
  static const std::string kReply = [] {
    futils::JsonWriter w(2);
    w.BeginObject();
    w.Key("Status");
    w.Bool(true);
    w.Key("Version");
    w.String("");
    for (const char* key : {"Packets", "Size", "StartTime", "MainStorage", "MainStorageBytes"}) {
      w.Key(key);
      w.Int(0);
    }
    w.EndObject();
    return w.Take();
  }();
  WriteJSON(ctx, kReply);
}

}  // namespace HTTPServ
