-- wrk script for the well-behaved client of bench/load.sh: keep-alive POSTs of a confirmation
-- event, each answer's body checked against the expected confirmation text. At the end one
-- machine-readable line (LOADJSON {...}) for the driver.
local expected = os.getenv("LOAD_CONFIRM") or ""
wrk.method = "POST"
wrk.body = os.getenv("LOAD_BODY") or ""
wrk.headers["Content-Type"] = "application/json"

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  wrong = 0
end

function response(status, headers, body)
  if status ~= 200 or body ~= expected then
    wrong = wrong + 1
  end
end

function done(summary, latency, requests)
  local wrongTotal = 0
  for _, t in ipairs(threads) do
    wrongTotal = wrongTotal + t:get("wrong")
  end
  local e = summary.errors
  io.write(string.format(
    'LOADJSON {"requests":%d,"duration_us":%d,"wrong":%d,' ..
    '"err_connect":%d,"err_read":%d,"err_write":%d,"err_status":%d,"err_timeout":%d,' ..
    '"lat_p50_us":%d,"lat_p99_us":%d,"lat_max_us":%d}\n',
    summary.requests, summary.duration, wrongTotal,
    e.connect, e.read, e.write, e.status, e.timeout,
    latency:percentile(50), latency:percentile(99), latency.max))
end
