-- The alert of post.lua, each request a delivery of its own: a new
-- delivery-key (thread number and a counter) and a queued-at time.
dofile(os.getenv("QM_BENCH_SUBMIT") .. "/post.lua")
local base = wrk.body
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("tid", threads)
end

local sent = 0
function request()
  sent = sent + 1
  local body = base .. string.format("&delivery-key=bench-%04d-%012d", tid, sent) ..
               "&queued-at=1766361723456"
  return wrk.format(nil, nil, nil, body)
end
