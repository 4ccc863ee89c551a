-- A small HTTP/1.1 client over ngx.socket.tcp: what the reputation and
-- fingerprint checks use. TCP ("host", port) and unix ("unix:/path")
-- connections with time-outs, one request at a time per connection, bodies
-- by Content-Length, chunked or up to the close, and the keep-alive pool.
local ngx_socket_tcp = ngx.socket.tcp
local str_lower = string.lower
local str_format = string.format
local tbl_concat = table.concat
local tonumber = tonumber
local type = type
local pairs = pairs
local ipairs = ipairs
local setmetatable = setmetatable

local _M = { _VERSION = "0.1" }
local mt = { __index = _M }

function _M.new()
  local sock, err = ngx_socket_tcp()
  if not sock then
    return nil, err
  end
  return setmetatable({ sock = sock, keepalive = true, reusable = true }, mt)
end

function _M.set_timeout(self, ms)
  return self.sock:settimeout(ms)
end

function _M.set_timeouts(self, connect_ms, send_ms, read_ms)
  return self.sock:settimeouts(connect_ms, send_ms, read_ms)
end

-- connect("unix:/run/x.sock") or connect(host, port); a third argument is
-- passed to tcpsock:connect as its options.
function _M.connect(self, host, port, opts)
  local ok, err
  if type(host) == "string" and host:sub(1, 5) == "unix:" then
    ok, err = self.sock:connect(host, port)
  else
    ok, err = self.sock:connect(host, port or 80, opts)
  end
  if not ok then
    return nil, err
  end
  self.host = host
  self.port = port
  self.reusable = true
  return true
end

function _M.set_keepalive(self, ...)
  if not self.reusable then
    return self.sock:close()
  end
  return self.sock:setkeepalive(...)
end

function _M.close(self)
  return self.sock:close()
end

local function header_lines(params, body)
  local lines = {}
  local has_host, has_length = false, false
  for name, value in pairs(params.headers or {}) do
    local lname = str_lower(name)
    if lname == "host" then has_host = true end
    if lname == "content-length" then has_length = true end
    if type(value) == "table" then
      for _, v in ipairs(value) do
        lines[#lines + 1] = name .. ": " .. tostring(v) .. "\r\n"
      end
    else
      lines[#lines + 1] = name .. ": " .. tostring(value) .. "\r\n"
    end
  end
  return lines, has_host, has_length
end

-- Sends one request; returns the response (status, reason, headers,
-- has_body, read_body) once its head has been read.
function _M.request(self, params)
  local method = params.method or "GET"
  local path = params.path or "/"
  if params.query and params.query ~= "" then
    path = path .. "?" .. params.query
  end
  local body = params.body
  local lines, has_host, has_length = header_lines(params, body)
  if not has_host then
    local host = self.host or "localhost"
    if type(host) == "string" and host:sub(1, 5) == "unix:" then host = "localhost" end
    if self.port and self.port ~= 80 and self.port ~= 443 and type(self.port) == "number" then
      host = host .. ":" .. self.port
    end
    lines[#lines + 1] = "Host: " .. host .. "\r\n"
  end
  if body and not has_length then
    lines[#lines + 1] = "Content-Length: " .. #body .. "\r\n"
  end
  local out = str_format("%s %s HTTP/1.1\r\n", method, path) .. tbl_concat(lines) .. "\r\n"
  if body then out = out .. body end
  local bytes, err = self.sock:send(out)
  if not bytes then
    self.reusable = false
    return nil, err
  end

  local status_line
  status_line, err = self.sock:receive("*l")
  if not status_line then
    self.reusable = false
    return nil, err
  end
  local version, status, reason = status_line:match("^HTTP/(%d%.%d) (%d%d%d) ?(.*)$")
  if not status then
    self.reusable = false
    return nil, "bad status line: " .. status_line
  end
  local headers = {}
  while true do
    local line, rerr = self.sock:receive("*l")
    if not line then
      self.reusable = false
      return nil, rerr
    end
    if line == "" then break end
    local name, value = line:match("^([^:]+):%s*(.-)%s*$")
    if name then
      local lname = str_lower(name)
      local prev = headers[lname]
      if prev == nil then
        headers[lname] = value
      elseif type(prev) == "table" then
        prev[#prev + 1] = value
      else
        headers[lname] = { prev, value }
      end
    end
  end
  status = tonumber(status)

  local connection = str_lower(tostring(headers["connection"] or ""))
  if connection == "close" or (version == "1.0" and connection ~= "keep-alive") then
    self.reusable = false
  end
  local no_body = method == "HEAD" or status == 204 or status == 304 or (status >= 100 and status < 200)
  local res = {
    status = status,
    reason = reason,
    headers = headers,
    has_body = not no_body,
  }
  local sock = self.sock
  local client = self
  function res.read_body()
    if no_body then return "" end
    local te = str_lower(tostring(headers["transfer-encoding"] or ""))
    if te:find("chunked", 1, true) then
      local parts = {}
      while true do
        local size_line, cerr = sock:receive("*l")
        if not size_line then
          client.reusable = false
          return nil, cerr
        end
        local size = tonumber(size_line:match("^%s*(%x+)"), 16)
        if not size then
          client.reusable = false
          return nil, "bad chunk size"
        end
        if size == 0 then
          -- trailers up to the empty line
          repeat
            local t, terr = sock:receive("*l")
            if not t then
              client.reusable = false
              return nil, terr
            end
          until t == ""
          break
        end
        local data, derr = sock:receive(size)
        if not data then
          client.reusable = false
          return nil, derr
        end
        parts[#parts + 1] = data
        local _, lerr = sock:receive(2)
        if lerr then
          client.reusable = false
          return nil, lerr
        end
      end
      return tbl_concat(parts)
    end
    local length = tonumber(headers["content-length"])
    if length then
      if length == 0 then return "" end
      local data, derr = sock:receive(length)
      if not data then
        client.reusable = false
        return nil, derr
      end
      return data
    end
    client.reusable = false
    local data, derr, partial = sock:receive("*a")
    if not data then return partial, derr end
    return data
  end
  return res
end

local function parse_uri(uri)
  local scheme, rest = uri:match("^(https?)://(.*)$")
  if not scheme then
    return nil, "bad uri: " .. uri
  end
  if scheme == "https" then
    return nil, "https is not supported"
  end
  local authority, path = rest:match("^([^/]*)(.*)$")
  if path == "" then path = "/" end
  local host, port = authority:match("^%[(.+)%]:?(%d*)$")
  if not host then
    host, port = authority:match("^([^:]+):?(%d*)$")
  end
  if not host then
    return nil, "bad uri: " .. uri
  end
  return host, tonumber(port) or 80, path
end

-- One whole request: connects, sends, reads the body and returns the
-- connection to the pool. params.keepalive false closes it instead;
-- params.timeout sets every network step.
function _M.request_uri(self, uri, params)
  params = params or {}
  local host, port, path = parse_uri(uri)
  if not host then
    return nil, port
  end
  if params.timeout then self:set_timeout(params.timeout) end
  local ok, err = self:connect(host, port)
  if not ok then
    return nil, err
  end
  local req = {}
  for k, v in pairs(params) do req[k] = v end
  req.path = path
  local res
  res, err = self:request(req)
  if not res then
    self:close()
    return nil, err
  end
  local body
  body, err = res.read_body()
  if not body and err then
    self:close()
    return nil, err
  end
  res.body = body
  if params.keepalive == false then
    self:close()
  else
    if params.keepalive_timeout then
      self:set_keepalive(params.keepalive_timeout, params.keepalive_pool)
    else
      self:set_keepalive()
    end
  end
  return res
end

return _M
