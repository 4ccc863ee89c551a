// The JSON replies of the REST handlers: two-space indented JSON with
// "<", ">" and "&" escaped, sent as "application/json;charset=UTF-8" with
// HTTP 200 whatever the reply says.
//   OutFalse(ctx, "no such site") writes
//   {
//     "Status": false,
//     "Info": "",
//     "Error": "no such site"
//   }
#pragma once

#include <string>
#include <string_view>

#include "daemon/HTTPServ/router.h"

namespace HTTPServ {

// Sets the JSON content type and HTTP 200 and appends `json` to the reply.
void WriteJSON(Context& ctx, std::string_view json);

// "Status" true and empty "Info", "Error" and "Version".
void OutTrue(Context& ctx);
// "Status" false, empty "Info", the message as "Error"; no "Version".
void OutFalse(Context& ctx, std::string_view message);

// The texts of the two forms above.
std::string StatusReplyTrue();
std::string StatusReplyFalse(std::string_view message);

// GET "/status": "Status" true, the other fields empty or zero.
void restStatus(Context& ctx);

}  // namespace HTTPServ
