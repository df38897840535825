wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = "medical-or-trauma=Trauma&age=42&sex=Female&nhs-number=943+476+5919&heart-rate=110&respiratory-rate=22" ..
           "&oxygen-saturation=94&gcs=14&blood-pressure=100%2F60&eta=12+min&interventions=Collar%2C+O2" ..
           "&background=Fall+%26+head+strike"
