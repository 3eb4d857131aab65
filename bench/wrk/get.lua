-- One content fetch by path per request (a GET, which every server generation reads alike).
local key = os.getenv("PALVORA_BENCH_KEY")
local counter = 0
request = function()
  counter = counter + 1
  return wrk.format("GET", "/social/rest/content/get?st=" .. key ..
    "&path=/lumivoldcontents/s" .. (counter % 1000) .. "&max=10")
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
