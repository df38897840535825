-- wrk script of the cluster test's rate phases: each request is a submission
-- whose background is a marker of its own (PREFIX-thread-n); done() prints
-- how many were sent and how many were answered with the redirect.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
  thread:set("id", #threads)
end

function init(args)
  prefix = args[1] or "wrk"
  sent, stored = 0, 0
  form = "medical-or-trauma=Medical&age=67&sex=Male&nhs-number=943+476+5919&heart-rate=96" ..
         "&respiratory-rate=18&oxygen-saturation=97&gcs=15&blood-pressure=135%2F85&eta=9+min" ..
         "&interventions=aspirin+300mg&background="
end

function request()
  sent = sent + 1
  return wrk.format("POST", "/paramedicForm", {["Content-Type"] = "application/x-www-form-urlencoded"},
                    form .. prefix .. "-" .. id .. "-" .. sent)
end

function response(status, headers, body)
  local location = headers["location"] or headers["Location"]
  if status == 302 and location == "/paramedic" then stored = stored + 1 end
end

function done(summary, latency, requests)
  local s, t = 0, 0
  for _, thread in ipairs(threads) do
    s = s + thread:get("sent")
    t = t + thread:get("stored")
  end
  io.write(string.format("sent %d stored %d\n", s, t))
end
