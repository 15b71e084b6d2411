"""A small WebDriver client (W3C protocol over HTTP, standard library only) for WebKitWebDriver."""
import base64
import json
import time
import urllib.error
import urllib.request

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.error = error
        self.message = message


class Client:
    def __init__(self, base_url):
        self.base = base_url.rstrip("/")

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                payload = json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b"{}")
            v = payload.get("value", {})
            raise WebDriverError(e.code, v.get("error"), v.get("message")) from None
        return payload.get("value")

    def wait_ready(self, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            try:
                v = self.request("GET", "/status", timeout=2)
                if v and v.get("ready", True):
                    return
            except (urllib.error.URLError, ConnectionError, OSError):
                pass
            if time.monotonic() > deadline:
                raise TimeoutError("WebKitWebDriver did not answer")
            time.sleep(0.05)

    def new_session(self, capabilities):
        v = self.request("POST", "/session", {"capabilities": capabilities})
        return Session(self, v["sessionId"])


class Session:
    def __init__(self, client, session_id):
        self.client = client
        self.id = session_id

    def _req(self, method, path, body=None, timeout=60):
        return self.client.request(method, f"/session/{self.id}{path}", body, timeout)

    def execute(self, script, *args):
        return self._req("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=60):
        return self._req("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=timeout)

    def set_script_timeout(self, ms):
        self._req("POST", "/timeouts", {"script": ms})

    def title(self):
        return self._req("GET", "/title")

    def url(self):
        return self._req("GET", "/url")

    def find(self, css):
        v = self._req("POST", "/element", {"using": "css selector", "value": css})
        return v[ELEMENT_KEY]

    def find_all(self, css):
        return [e[ELEMENT_KEY] for e in self._req("POST", "/elements", {"using": "css selector", "value": css})]

    def click(self, element):
        self._req("POST", f"/element/{element}/click", {})

    def text(self, element):
        return self._req("GET", f"/element/{element}/text")

    def screenshot_png(self):
        return base64.b64decode(self._req("GET", "/screenshot"))

    def window_rect(self):
        return self._req("GET", "/window/rect")

    def close_window(self):
        return self._req("DELETE", "/window")

    def delete(self):
        try:
            self._req("DELETE", "", timeout=20)
        except (WebDriverError, OSError):
            pass
