-- Content creation as the library does it: an action token, then the create that uses it.
-- Each thread keeps the tokens it has received; a request creates when one is at hand and
-- fetches a token otherwise, so about half of the requests are each kind.
local key = os.getenv("PALVORA_BENCH_KEY")
local tokens = {}
local counter = 0
local headers = {["Content-Type"] = "application/json", ["Content-Length"] = "0"}
-- Names stay unique across threads and runs: a thread number and the start time.
local threads = 0
setup = function(thread)
  threads = threads + 1
  thread:set("prefix", os.time() .. "t" .. threads)
end
local tokenPath = "/social/rest/content/createActionToken?st=" .. key ..
  "&path=/lumivoldcontents&service=palvora-lumivold&action=palvora-lumivold:create-lumivold"
request = function()
  local token = table.remove(tokens)
  if token then
    counter = counter + 1
    return wrk.format("POST", "/social/rest/content/createContent?st=" .. key ..
      "&contentActionToken=" .. token .. "&path=/lumivoldcontents&contentName=b" .. prefix ..
      "x" .. counter .. "&contentType=palvora-lumivold:lumivold" ..
      "&content=%7B%22author%22%3A%22Ann%22%2C%22year%22%3A1995%7D", headers)
  end
  return wrk.format("GET", tokenPath)
end
response = function(status, headers, body)
  local token = body:match('"key":"(%x+)"')
  if token then table.insert(tokens, token) end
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
