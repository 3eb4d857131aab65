-- One content search per request: an equality and a range condition, first page of 10.
local key = os.getenv("PALVORA_BENCH_KEY")
local condition = "%7Bauthor%20%3A%20'Ann'%2C'year'%20%3A%20%7B%24lte%20%3A%202000%2C%20%24gt%20%3A%201990%7D%7D"
local path = "/social/rest/content/search?st=" .. key ..
  "&path=/lumivoldcontents&customCondition=" .. condition .. "&max=10&start=0"
-- The library sends its POSTs with every parameter in the query and an empty body.
local headers = {["Content-Type"] = "application/json", ["Content-Length"] = "0"}
request = function()
  return wrk.format("POST", path, headers)
end
-- Paced runs (PALVORA_BENCH_PERIOD_MS set): each connection waits that long on average between
-- a reply and its next request, so the offered rate is the same at any connection count. The
-- waits are drawn at random (exponentially distributed, as independent clients would send),
-- so the connections do not fire in step; wrk waits whole milliseconds, so each wait is
-- rounded up or down at random to keep the mean.
local period = tonumber(os.getenv("PALVORA_BENCH_PERIOD_MS") or "")
if period then
  delay = function()
    local wait = -period * math.log(1 - math.random())
    local whole = math.floor(wait)
    if math.random() < wait - whole then whole = whole + 1 end
    return whole
  end
end
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d seconds=%.3f p50=%d p99=%d max=%d connect=%d read=%d write=%d " ..
    "timeout=%d status=%d\n", summary.requests, summary.duration / 1e6,
    latency:percentile(50), latency:percentile(99), latency.max, e.connect, e.read, e.write,
    e.timeout, e.status))
end
