"""The gateway's cross-origin rule in a real browser: headless Chromium loads
one page, which reads the attitude with fetch and posts a motor command as
JSON (a request the browser preflights), first from a remote-looking origin
whose name only begins like a local one, then from a local origin. The
remote page must neither read the answer nor get its command sent; the local
page does both. What reached the flight controller shows in the frames of
the fake one."""

from __future__ import annotations

import json
import shutil
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")
webdriver = pytest.importorskip("selenium.webdriver", reason="selenium is not installed")
if not CHROMIUM or not CHROMEDRIVER:
    pytest.skip("chromium and chromedriver (Debian packages chromium, chromium-driver) are not installed",
                allow_module_level=True)

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

from conftest import GATEWAY_PORT, tool_env  # noqa: E402

MSP_SET_MOTOR = 214
MSP_ATTITUDE = 108
LOOKALIKE = "localhost.example.test"

# Reads the attitude, then posts the motor values of its query string; writes
# what it got into #result and marks the body done.
PAGE = """<!doctype html>
<html><body><pre id="result"></pre><script>
const gateway = "http://[::1]:%d/qel-api/gateway/msp";
async function attempt(request) {
  try {
    const r = await request();
    return {status: r.status, body: await r.text()};
  } catch (e) {
    return {error: e.name};
  }
}
async function run() {
  const motors = new URLSearchParams(location.search).get("motors").split(",").map(Number);
  const result = {};
  result.read = await attempt(() => fetch(gateway + "/attitude"));
  result.command = await attempt(() => fetch(gateway + "/cmd/motor", {
    method: "POST",
    headers: {"Content-Type": "application/json"},
    body: JSON.stringify({motor_values: motors}),
  }));
  document.getElementById("result").textContent = JSON.stringify(result);
  document.body.dataset.done = "yes";
}
run();
</script></body></html>
""" % GATEWAY_PORT


class PageHandler(BaseHTTPRequestHandler):
    def do_GET(self):
        body = PAGE.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def page_port():
    """A loopback HTTP server that serves PAGE on every path."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), PageHandler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server.server_address[1]
    server.shutdown()
    server.server_close()


@pytest.fixture
def browser(tmp_path):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-proxy-server", f"--user-data-dir={tmp_path / 'profile'}",
                # The remote-looking name is served from loopback.
                f"--host-resolver-rules=MAP {LOOKALIKE} 127.0.0.1"):
        options.add_argument(arg)
    service = webdriver.ChromeService(executable_path=CHROMEDRIVER, env=tool_env())
    driver = webdriver.Chrome(options=options, service=service)
    yield driver
    driver.quit()


def load_page(driver, url: str) -> dict:
    driver.get(url)
    WebDriverWait(driver, 30).until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-done") == "yes")
    return json.loads(driver.find_element(By.ID, "result").text)


def test_browser_page_reads_and_commands_only_from_a_local_origin(gateway_stack, browser, page_port):
    fc = gateway_stack.fc
    mark = fc.mark()

    remote = load_page(browser, f"http://{LOOKALIKE}:{page_port}/?motors=1999,1998")
    # The read was sent (the gateway asked the flight controller), but the
    # browser kept the answer from the page; the command's preflight was
    # refused, so the command itself never left the browser.
    assert remote == {"read": {"error": "TypeError"}, "command": {"error": "TypeError"}}
    fc.wait_for_frame(MSP_ATTITUDE, mark)

    local = load_page(browser, f"http://localhost:{page_port}/?motors=1000,1001")
    assert local == {"read": {"status": 200, "body": '{"pitch":-34,"roll":12,"yaw":180}'},
                     "command": {"status": 200, "body": "{}"}}
    # The link carries frames in order: a command of the remote page would
    # have reached the flight controller before the local page's.
    fc.wait_for_frame(MSP_SET_MOTOR, mark)
    motors = [f.payload for f in fc.frames(mark) if f.code == MSP_SET_MOTOR]
    assert motors == [bytes.fromhex("e803e903")]
