"""The byte-for-byte cases in the other engines: Firefox ESR, driven through its own WebDriver
BiDi (Debian has no geckodriver), and WebKitGTK through WebKitWebDriver, which needs a display
(run.sh gives one with xvfb-run). The files and listings the page gives are read from the
page's own memory, the bytes its Save links offer."""

import base64
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import webpage as w

# After the page has loaded: the fixed date (the listing is dated when it is printed), and
# a print dialog that only counts.
AFTER_LOAD = w.FIXED_DATE_SCRIPT + "window.__printed = 0; window.print = () => { window.__printed += 1; };"
READ = """
const read = (name) => {
  const text = Module._malloc(64); stringToUTF8(name, text, 64);
  const data = Module._phonsort_file_data(text), length = Module._phonsort_file_length(text);
  Module._free(text);
  return Array.from(HEAPU8.subarray(data, data + length));
};
const link = document.getElementById('save-directory');
return {file: link.hidden ? null : read('BRIXEL.FON'), name: link.download,
        listing: Array.from(HEAPU8.subarray(Module._phonsort_listing_data(),
                                            Module._phonsort_listing_data() + Module._phonsort_listing_length()))};
"""


# The print view's sheets set in the print style, in CSS pixels (96 an inch), and the
# sheet's margin: what the engine's own fonts make of them.
PRINT_BOX = """
const print = Array.from(document.styleSheets[0].cssRules).find((rule) => rule.media && rule.media.mediaText === 'print');
const style = Array.from(print.cssRules).find((rule) => rule.selectorText === '#print-view pre').style;
const margin = Array.from(print.cssRules).find((rule) => rule.type === CSSRule.PAGE_RULE).style.marginTop;
let width = 0, height = 0;
for (const sheet of document.querySelectorAll('#print-view pre')) {
  const probe = document.createElement('pre');
  probe.style.cssText = style.cssText;
  probe.style.position = 'absolute';
  probe.style.visibility = 'hidden';
  probe.textContent = sheet.textContent;
  document.body.appendChild(probe);
  const box = probe.getBoundingClientRect();
  width = Math.max(width, box.width);
  height = Math.max(height, box.height);
  probe.remove();
}
return {width, height, margin};
"""


class Firefox:
    """firefox-esr --headless with its remote agent, spoken to in WebDriver BiDi."""

    def __init__(self, scratch):
        import websocket
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        profile = scratch / "firefox-profile"
        profile.mkdir()
        self.process = subprocess.Popen(["firefox-esr", "--headless", "--no-remote", "--profile", str(profile),
                                         "--remote-debugging-port", str(port)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while True:
            try:
                # The remote agent refuses a connection that names an origin.
                self.socket = websocket.create_connection("ws://127.0.0.1:%d/session" % port, timeout=60,
                                                          suppress_origin=True)
                break
            except (OSError, websocket.WebSocketException):
                if time.monotonic() > deadline or self.process.poll() is not None:
                    self.process.kill()
                    raise
                time.sleep(0.2)
        self.next_id = 0
        self.call("session.new", capabilities={})
        self.context = self.call("browsingContext.getTree")["contexts"][0]["context"]

    def call(self, method, **params):
        self.next_id += 1
        self.socket.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.socket.recv())
            if message.get("id") == self.next_id:
                if message.get("type") == "error":
                    raise AssertionError("%s: %s" % (method, message.get("message") or message.get("error")))
                return message["result"]

    def open(self, url):
        self.call("browsingContext.navigate", context=self.context, url=url, wait="complete")

    def script(self, body):
        result = self.call("script.evaluate", expression="JSON.stringify((() => { %s })())" % body,
                           target={"context": self.context}, awaitPromise=True, resultOwnership="none")
        if result.get("type") == "exception":
            raise AssertionError("the page's script failed: %s" % result["exceptionDetails"].get("text"))
        value = result["result"]
        return json.loads(value["value"]) if value.get("type") == "string" else None

    def key(self, key):
        self.call("input.performActions", context=self.context,
                  actions=[{"type": "key", "id": "keyboard", "actions": [{"type": "keyDown", "value": key},
                                                                          {"type": "keyUp", "value": key}]}])

    def pdf(self, width_cm, height_cm):
        return base64.b64decode(self.call("browsingContext.print", context=self.context,
                                          page={"width": width_cm, "height": height_cm})["data"])

    def quit(self):
        try:
            self.call("session.end")
        except Exception:
            pass
        self.socket.close()
        self.process.terminate()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class WebKit:
    """WebKitGTK's MiniBrowser through WebKitWebDriver, on the display xvfb-run gives. It has
    no Print Page command: its print view is measured in the page instead (PRINT_BOX)."""

    def __init__(self, scratch):
        from selenium import webdriver
        from selenium.webdriver.webkitgtk.options import Options
        if not os.environ.get("DISPLAY"):
            raise AssertionError("WebKitGTK needs a display: run the suite under xvfb-run (run.sh does)")
        options = Options()
        options.binary_location = str(next(iter(sorted(pathlib.Path("/usr/lib").glob("*/webkit2gtk-4.*/MiniBrowser"))), ""))
        options.add_argument("--automation")
        self.driver = webdriver.WebKitGTK(executable_path="/usr/bin/WebKitWebDriver", options=options)

    def open(self, url):
        self.driver.get(url)

    def script(self, body):
        value = self.driver.execute_script("return JSON.stringify((() => { %s })())" % body)
        return None if value is None else json.loads(value)

    def key(self, key):
        from selenium.webdriver.common.action_chains import ActionChains
        ActionChains(self.driver).send_keys(key).perform()

    def quit(self):
        self.driver.quit()


class ByteForByte:
    """The cases, for a browser the subclass names."""

    browser = None

    @classmethod
    def setUpClass(cls):
        cls.scratch = pathlib.Path(tempfile.mkdtemp(prefix=w.PREFIX + "-" + cls.browser.__name__.lower() + "."))
        cls.page = cls.scratch / "phonsort.html"
        shutil.copy(w.PAGE, cls.page)
        cls.driver = cls.browser(cls.scratch)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def screen(self):
        return self.driver.script("return document.getElementById('screen').textContent")

    def wait_for(self, text):
        return w.wait(lambda: text in self.screen(), "the page to show %r" % text)

    def start(self, data=None):
        self.driver.open(self.page.as_uri())
        self.wait_for("E(xit to DOS) ?")
        self.driver.script(AFTER_LOAD)
        if data is not None:
            self.driver.script("""
                const transfer = new DataTransfer();
                transfer.items.add(new File([new Uint8Array(%s)], 'BRIXEL.FON'));
                const input = document.getElementById('open');
                input.files = transfer.files;
                input.dispatchEvent(new Event('change'));""" % json.dumps(list(data)))
            w.wait(lambda: "Opened BRIXEL.FON" in self.driver.script("return document.getElementById('status').textContent"),
                   "the page to open the file")

    def sort(self, key):
        self.driver.key(key)
        self.wait_for("Do you want hardcopy output ?")
        self.driver.key("y")
        self.wait_for("Place printer at top of form")
        self.driver.key(" ")
        w.wait(lambda: self.driver.script("return !document.getElementById('run-again').hidden"), "the run to end")
        result = self.driver.script(READ)
        self.assertEqual(result["name"], "BRIXEL.FON")
        return bytes(result["file"] or b""), bytes(result["listing"])

    def case_start_up_screen_is_the_linux_programs(self):
        self.start()
        rows = self.screen().split("\n")
        self.assertEqual(len(rows), 25)
        self.assertIn("SELECT:    Sort by  N(ame)  or  by T(elephone number)  or  E(xit to DOS) ?", self.screen())

    def case_sorts_by_name_then_by_telephone_as_the_linux_program_does(self):
        original = w.sample_directory("--entries", "120", "--empty", "30")
        by_name, name_listing = w.linux_sort(original, "n")
        self.start(original)
        self.assertEqual(self.sort("n"), (by_name, name_listing))
        self.driver.script("document.getElementById('run-again').click()")
        self.wait_for("E(xit to DOS) ?")
        self.assertEqual(self.sort("t"), w.linux_sort(by_name, "t"))

    def case_files_from_the_edge_sort_as_the_linux_program_sorts_them(self):
        full = w.sample_directory("--entries", "200", "--empty", "0")
        cases = {
            "a tail after the last whole record": w.sample_directory("--entries", "30", "--empty", "10") + b"tail",
            "records past the 200th": full + full[: 48 * 5],
            "a single short record": b"\x05Zebra",
            "bytes of every value": bytes(range(256)) * 3,
        }
        for what, original in cases.items():
            with self.subTest(what):
                self.start(original)
                self.assertEqual(self.sort("n"), w.linux_sort(original, "n"))

    def case_a_missing_file_is_made_empty_as_the_program_does(self):
        self.start()
        self.assertEqual(self.sort("n")[0], w.linux_sort(b"", "n")[0])

    def case_print_gives_one_sheet_a_listing_page_on_letter_and_a4(self):
        original = w.sample_directory("--entries", "200", "--empty", "0")
        _, listing = w.linux_sort(original, "n")
        pages = w.listing_pages(listing)
        self.start(original)
        self.assertEqual(self.sort("n")[1], listing)
        self.driver.script("document.getElementById('print').click()")
        sheets = self.driver.script("return Array.from(document.querySelectorAll('#print-view pre'), (pre) => pre.textContent)")
        self.assertEqual(sheets, [w.printable(page) for page in pages])
        papers = {"Letter": (21.59, 27.94), "A4": (21.0, 29.7)}
        if not hasattr(self.driver, "pdf"):
            box = self.driver.script(PRINT_BOX)
            self.assertTrue(box["margin"].endswith("mm"), box)
            margin_cm = float(box["margin"][:-2]) / 10
            for paper, (width, height) in papers.items():
                with self.subTest(paper=paper):
                    self.assertLessEqual(box["width"], (width - 2 * margin_cm) / 2.54 * 96, paper)
                    self.assertLessEqual(box["height"], (height - 2 * margin_cm) / 2.54 * 96, paper)
            return
        for paper, (width, height) in papers.items():
            with self.subTest(paper=paper):
                with tempfile.NamedTemporaryFile(suffix=".pdf") as file:
                    file.write(self.driver.pdf(width, height))
                    file.flush()
                    info = subprocess.run(["pdfinfo", file.name], capture_output=True, text=True, check=True).stdout
                self.assertEqual(int(re.search(r"^Pages:\s+(\d+)", info, re.M).group(1)), len(pages), paper)


def for_browser(browser, prefix):
    """The cases as test_PREFIX_NAME, so that each is named apart from the Chromium ones."""
    methods = {"test_%s_%s" % (prefix, name[len("case_"):]): getattr(ByteForByte, name)
               for name in dir(ByteForByte) if name.startswith("case_")}
    return type(prefix.capitalize() + "Test", (ByteForByte, unittest.TestCase), {"browser": browser, **methods})


FirefoxTest = for_browser(Firefox, "firefox")
WebKitTest = for_browser(WebKit, "webkit")


if __name__ == "__main__":
    unittest.main()
