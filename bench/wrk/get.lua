-- One content fetch by path per request (a GET, which every server generation reads alike).
local key = os.getenv("PALVORA_BENCH_KEY")
local counter = 0
request = function()
  counter = counter + 1
  return wrk.format("GET", "/social/rest/content/get?st=" .. key ..
    "&path=/lumivoldcontents/s" .. (counter % 1000) .. "&max=10")
end
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d seconds=%.3f p50=%d p99=%d max=%d connect=%d read=%d write=%d " ..
    "timeout=%d status=%d\n", summary.requests, summary.duration / 1e6,
    latency:percentile(50), latency:percentile(99), latency.max, e.connect, e.read, e.write,
    e.timeout, e.status))
end
