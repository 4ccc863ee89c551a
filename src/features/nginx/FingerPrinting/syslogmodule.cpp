// The shared Lua syslog module "syslog_unix", written once under the root.
#include "features/nginx/FingerPrinting/FingerPrinting.h"

namespace FingerPrinting {

// Carries, as one raw string, a Lua module that sends each log call to a unix socket through
// LuaJIT's FFI. new() fills in defaults, and log() builds a line whose priority is facility * 8 +
// severity: user (1) with info (6) gives <14>. Names missing from the tables fall back to user and
// info. Each call opens and closes its own descriptor, so calls share no connection; stream mode
// adds a newline to end the message, where a datagram has its own boundary. The pcall around
// ffi.cdef keeps a struct that is already defined from stopping the load.
const char* const kSyslogModule = R"lua(
-- syslog_unix: one syslog line per call to a unix socket, as a datagram or
-- over a short stream connection.
local ffi = require "ffi"

pcall(ffi.cdef, [[
  int socket(int domain, int type, int protocol);
  int connect(int fd, const void *addr, unsigned int len);
  long sendto(int fd, const void *buf, size_t len, int flags, const void *addr, unsigned int len2);
  long write(int fd, const void *buf, size_t len);
  int close(int fd);
]])
pcall(ffi.cdef, [[
  struct syslog_unix_sockaddr { unsigned short family; char path[108]; };
]])

local AF_UNIX, SOCK_STREAM, SOCK_DGRAM = 1, 1, 2
local FACILITIES = {
  kern = 0, user = 1, mail = 2, daemon = 3, auth = 4, syslog = 5, lpr = 6, news = 7,
  uucp = 8, cron = 9, authpriv = 10, ftp = 11, local0 = 16, local1 = 17, local2 = 18,
  local3 = 19, local4 = 20, local5 = 21, local6 = 22, local7 = 23,
}
local SEVERITIES = {
  emerg = 0, alert = 1, crit = 2, err = 3, warn = 4, notice = 5, info = 6, debug = 7,
}

local _M = {}
local mt = { __index = _M }

function _M.new(opts)
  opts = opts or {}
  return setmetatable({
    path = opts.path or "/dev/log",
    mode = opts.mode or "dgram",
    tag = opts.tag or "nginx",
    facility = opts.facility or "user",
    level = opts.level or "info",
  }, mt)
end

local function address(path)
  local sa = ffi.new("struct syslog_unix_sockaddr")
  sa.family = AF_UNIX
  ffi.copy(sa.path, path, math.min(#path, 107))
  local len = ffi.offsetof("struct syslog_unix_sockaddr", "path") + #path + 1
  return sa, len
end

function _M.log(self, level, fmt, ...)
  local severity = SEVERITIES[level or self.level] or SEVERITIES.info
  local facility = FACILITIES[self.facility] or FACILITIES.user
  local host, pid = "nginx", 0
  if ngx and ngx.var then
    local ok, h = pcall(function() return ngx.var.hostname end)
    if ok and h and h ~= "" then host = h end
  end
  if ngx and ngx.worker and ngx.worker.pid then pid = ngx.worker.pid() end
  local line = string.format("<%d>%s %s %s[%d]: %s", facility * 8 + severity,
    os.date("%b %e %H:%M:%S"), host, self.tag, pid, string.format(fmt, ...))
  local sa, len = address(self.path)
  if self.mode == "stream" then
    local fd = ffi.C.socket(AF_UNIX, SOCK_STREAM, 0)
    if fd < 0 then return false end
    if ffi.C.connect(fd, sa, len) ~= 0 then
      ffi.C.close(fd)
      return false
    end
    local out = line .. "\n"
    ffi.C.write(fd, out, #out)
    ffi.C.close(fd)
    return true
  end
  local fd = ffi.C.socket(AF_UNIX, SOCK_DGRAM, 0)
  if fd < 0 then return false end
  ffi.C.sendto(fd, line, #line, 0, sa, len)
  ffi.C.close(fd)
  return true
end

return _M
)lua";

}  // namespace FingerPrinting
