"""A one-host front end for the browser tests, built as a balancer of deploy/
is: HAProxy terminating TLS on this namespace's loopback in front of the
service on 127.0.0.1:3333. Its rules are read from deploy/haproxy.cfg itself,
not copied: the acl, http-request, http-response and http-after-response lines
of the frontend section (all but the board's login, which the tests do not
type) and the defaults' error pages. A test through it checks what the
deployment adds to each answer.

    front = Front(work)       # makes a throw-away certificate and the config in work
    front.start()             # returns once it answers; stop() ends it; both repeatable
    front.URL                 # "https://127.0.0.1:8443"
    front.browser(390)        # browser_support.browser(...) that trusts the certificate
    front.get("/er")          # (status, headers, body) through the front, certificate checked

Chromium is told to trust the certificate by its public key's hash
(--ignore-certificate-errors-spki-list), which counts the certificate as valid,
so the origin is a secure context and the service worker registers.
"""
import base64
import hashlib
import http.client
import os
import re
import ssl
import subprocess
import time

import browser_support

PORT = 8443
URL = f"https://127.0.0.1:{PORT}"
DEPLOYED = os.path.join(browser_support.ROOT, "deploy/haproxy.cfg")

# Lines of the deployed frontend section that the front takes.
TAKEN = re.compile(r"^(acl|http-request|http-response|http-after-response)\s")


def sections(config):
    """The configuration's sections: {"defaults": [lines], "frontend NAME": [lines], ...}."""
    found = {}
    current = None
    for line in config.splitlines():
        if line and not line[0].isspace():
            current = found.setdefault(line.strip(), [])
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.append(line.strip())
    return found


def deployed_rules():
    """The deployed answer rules and error pages, without the board's login."""
    with open(DEPLOYED) as f:
        parts = sections(f.read())
    fronts = [lines for name, lines in parts.items() if name.startswith("frontend ")
              and any(line.startswith("bind ") and " ssl " in line for line in lines)]
    assert len(fronts) == 1, "deploy/haproxy.cfg has one TLS frontend"
    rules = [line for line in fronts[0] if TAKEN.match(line)
             and "http_auth" not in line and not line.startswith("http-request auth")]
    assert any(line.startswith("http-after-response") for line in rules), rules
    errors = [line.replace("@HERE@", os.path.dirname(DEPLOYED)) for line in parts["defaults"]
              if line.startswith("errorfile ")]
    return rules, errors


class Front:
    URL = URL

    def __init__(self, work):
        self.process = None
        self.certificate = os.path.join(work, "front.crt")
        key = os.path.join(work, "front.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", self.certificate],
                       check=True, capture_output=True)
        pem = os.path.join(work, "front.pem")
        with open(self.certificate) as c, open(key) as k, \
                open(os.open(pem, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as out:
            out.write(c.read() + k.read())
        spki = subprocess.run(["openssl", "x509", "-in", self.certificate, "-noout", "-pubkey"],
                              check=True, capture_output=True).stdout
        spki_der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=spki,
                                  check=True, capture_output=True).stdout
        self.spki_hash = base64.b64encode(hashlib.sha256(spki_der).digest()).decode()
        self.context = ssl.create_default_context(cafile=self.certificate)

        rules, errors = deployed_rules()
        self.config = os.path.join(work, "front.cfg")
        with open(self.config, "w") as f:
            f.write("defaults\n\tmode http\n\ttimeout connect 2s\n\ttimeout client 30s\n\ttimeout server 30s\n"
                    + "".join(f"\t{e}\n" for e in errors)
                    + f"frontend front\n\tbind 127.0.0.1:{PORT} ssl crt {pem} alpn http/1.1\n"
                    + "".join(f"\t{r}\n" for r in rules)
                    + "\tdefault_backend service\nbackend service\n\tserver s 127.0.0.1:3333\n")
        check = subprocess.run(["haproxy", "-c", "-q", "-f", self.config], capture_output=True, text=True)
        assert check.returncode == 0, check.stdout + check.stderr

    def flags(self):
        """Chromium's flags for trusting the front's certificate."""
        return [f"--ignore-certificate-errors-spki-list={self.spki_hash}"]

    def browser(self, *args, **kwargs):
        """browser_support.browser() with the front's certificate trusted."""
        kwargs["flags"] = list(kwargs.get("flags", ())) + self.flags()
        return browser_support.browser(*args, **kwargs)

    def get(self, path, method="GET", body=None, headers=None):
        """One request through the front: (status, headers, body)."""
        conn = http.client.HTTPSConnection("127.0.0.1", PORT, context=self.context, timeout=30)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            answer = conn.getresponse()
            return answer.status, answer.headers, answer.read()
        finally:
            conn.close()

    def start(self):
        self.process = subprocess.Popen(["haproxy", "-db", "-f", self.config], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                self.get("/styles/sw.js")
                return
            except OSError:
                if self.process.poll() is not None:
                    break
                time.sleep(0.05)
        raise AssertionError("the front end did not start")

    def stop(self):
        if self.process is not None:
            self.process.kill()
            self.process.wait()
            self.process = None
