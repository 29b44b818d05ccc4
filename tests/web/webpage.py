"""The browser page's end-to-end cases share this: the Linux program in tmux to compare
with, sample files, and headless Chromium started and driven as a user drives the page.
configure() names the builds before the cases run."""

import functools
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

WEB_BUILD = LINUX_BUILD = PAGE = PHONSORT = SAMPLE_TOOL = None
PREFIX = "web24-" + str(os.getpid())


def configure(web_build, linux_build):
    global WEB_BUILD, LINUX_BUILD, PAGE, PHONSORT, SAMPLE_TOOL
    WEB_BUILD = pathlib.Path(web_build).resolve()
    LINUX_BUILD = pathlib.Path(linux_build).resolve()
    PAGE = WEB_BUILD / "phonsort.html"
    PHONSORT = LINUX_BUILD / "phonsort"
    SAMPLE_TOOL = LINUX_BUILD / "make_sample_directory"


def printable(page):
    """A listing page as a printer prints it: no control codes but the line ends (NUL pads the fields)."""
    return bytes(b for b in page if b >= 0x20 or b == 0x0A).decode("cp437")


def listing_pages(listing):
    pages = listing.split(b"\x0c")
    if pages and not pages[-1].replace(b"\r", b"").replace(b"\n", b""):
        pages.pop()
    return pages


# The date both programs see: faketime gives it to the Linux program, and the page's clock
# is set to it before the page's own script runs.
FIXED_DATE = "1984-12-07 09:00:00"
FIXED_DATE_SCRIPT = """
(() => {
  const Real = Date, fixed = new Real(1984, 11, 7, 9, 0, 0).getTime(), start = Real.now();
  const now = () => fixed + (Real.now() - start);
  class FixedDate extends Real {
    constructor(...args) { if (args.length === 0) super(now()); else super(...args); }
    static now() { return now(); }
  }
  globalThis.Date = FixedDate;
})();
"""
# A file picker whose file records what the page writes into it; window.__pickerFails
# makes the writing fail.
FAKE_PICKER_SCRIPT = """
(() => {
  window.__written = [];
  window.__inPlace = null;
  window.showOpenFilePicker = async () => [{
    name: 'BRIXEL.FON',
    kind: 'file',
    requestPermission: async () => 'granted',
    getFile: async () => new File([window.__inPlace], 'BRIXEL.FON'),
    createWritable: async () => {
      if (window.__pickerFails) throw new DOMException('The disk is full', 'QuotaExceededError');
      const chunks = [];
      return {
        write: async (bytes) => { chunks.push(Array.from(bytes)); },
        close: async () => { window.__written.push(chunks.flat()); },
        abort: async () => {},
      };
    },
  }];
})();
"""
# What the page asks of WebAudio and of the print dialog, for the tests to see.
RECORDER_SCRIPT = """
(() => {
  window.__tones = [];
  window.__printed = 0;
  window.print = () => { window.__printed += 1; };
  const Context = window.AudioContext;
  if (!Context) return;
  const create = Context.prototype.createOscillator;
  Context.prototype.createOscillator = function () {
    const node = create.call(this), context = this, record = {};
    window.__tones.push(record);
    const start = node.start, stop = node.stop;
    node.start = function (...args) { record.type = node.type; record.frequency = node.frequency.value;
                                      record.started = context.currentTime; return start.apply(node, args); };
    node.stop = function (when) { if (when !== undefined) record.length = when - record.started; return stop.call(node, when); };
    return node;
  };
})();
"""

# The page's clock fifty times fast: the file phase of a sort takes some milliseconds here,
# and the page shows a frame (and takes a click or a key) every 16 ms of its clock.
FAST_CLOCK_SCRIPT = """
(() => { const real = performance.now.bind(performance), start = real();
         performance.now = () => start + (real() - start) * 50; })();
"""

PALETTE = ["rgb(0, 0, 0)", "rgb(0, 0, 170)", "rgb(0, 170, 0)", "rgb(0, 170, 170)", "rgb(170, 0, 0)",
           "rgb(170, 0, 170)", "rgb(170, 85, 0)", "rgb(170, 170, 170)", "rgb(85, 85, 85)", "rgb(85, 85, 255)",
           "rgb(85, 255, 85)", "rgb(85, 255, 255)", "rgb(255, 85, 85)", "rgb(255, 85, 255)", "rgb(255, 255, 85)",
           "rgb(255, 255, 255)"]


def wait(condition, what, seconds=30.0):
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("waited %g s for %s" % (seconds, what))
        time.sleep(0.05)


class LinuxRun:
    """The Linux program in an 80x25 tmux pane, in a folder of its own."""

    def __init__(self, folder, printer):
        self.folder = folder
        self.socket = folder.parent / (PREFIX + "-tmux.sock")
        self.status = folder.parent / "status"
        self.status.unlink(missing_ok=True)
        command = "cd '%s' && env TERM=tmux-256color LC_ALL=C.UTF-8 PHONSORT_LPT1='%s' faketime --exclude-monotonic '%s' '%s'; echo $? >'%s'; sleep 60" % (
            folder, printer, FIXED_DATE, PHONSORT, self.status)
        self.tmux("new-session", "-d", "-x", "80", "-y", "25", "-s", "run", command)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", str(self.socket), "-f", "/dev/null", *args], check=True,
                              capture_output=True, text=True).stdout

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "run")

    def wait_for(self, text):
        wait(lambda: text in self.screen(), "the Linux program to show %r" % text)

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "run", *keys)

    def wait_for_end(self):
        wait(lambda: self.status.exists() and self.status.read_text().strip(), "the Linux program to end")
        self.tmux("kill-server")


@functools.lru_cache(maxsize=None)
def linux_sort(input_bytes, keys):
    """BRIXEL.FON and the printed listing after the Linux program sorted `input_bytes` with
    the menu key, answered the hardcopy question with Y and put the paper at the top."""
    with tempfile.TemporaryDirectory(prefix=PREFIX + "-linux.") as scratch:
        folder = pathlib.Path(scratch) / "folder"
        folder.mkdir()
        (folder / "BRIXEL.FON").write_bytes(input_bytes)
        printer = pathlib.Path(scratch) / "printer.out"
        run = LinuxRun(folder, printer)
        try:
            run.wait_for("E(xit to DOS) ?")
            run.keys(keys)
            run.wait_for("Do you want hardcopy output ?")
            run.keys("y")
            run.wait_for("Place printer at top of form")
            run.keys("Space")
            run.wait_for_end()
        finally:
            subprocess.run(["tmux", "-S", str(run.socket), "kill-server"], capture_output=True)
        return (folder / "BRIXEL.FON").read_bytes(), printer.read_bytes()


def sample_directory(*options):
    with tempfile.TemporaryDirectory(prefix=PREFIX + "-sample.") as scratch:
        path = pathlib.Path(scratch) / "BRIXEL.FON"
        subprocess.run([str(SAMPLE_TOOL), *options, str(path)], check=True, capture_output=True)
        return path.read_bytes()


def chromium_sandbox_trouble():
    """Why Chromium's sandbox cannot work here, or None where it can: Chromium refuses it to
    root, and without user namespaces (a normal user in a chroot, some containers) it has
    nothing to build it from."""
    if os.geteuid() == 0:
        return "it runs as root, to whom Chromium refuses its sandbox"
    probe = subprocess.run(["unshare", "--user", "--map-root-user", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return "this system gives no user namespaces (%s)" % (probe.stderr.strip() or "unshare failed")
    return None


_told_sandbox = set()


def chromium(arguments):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in arguments:
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def start_browser(downloads, profile, window="1100,800"):
    arguments = ["--headless=new", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--no-first-run", "--no-default-browser-check", "--user-data-dir=" + str(profile),
                 "--window-size=" + window, "--autoplay-policy=no-user-gesture-required"]
    trouble = chromium_sandbox_trouble()
    try:
        driver = chromium(arguments + (["--no-sandbox"] if trouble else []))
    except WebDriverException as failure:
        # A system whose namespaces the probe could make and Chromium still cannot use.
        if trouble or "sandbox" not in str(failure).lower():
            raise
        trouble = "Chromium said: " + str(failure).strip().splitlines()[0]
        driver = chromium(arguments + ["--no-sandbox"])
    if trouble and trouble not in _told_sandbox:
        _told_sandbox.add(trouble)
        print("chromium: started with --no-sandbox, since its sandbox cannot work here: " + trouble, file=sys.stderr)
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": FIXED_DATE_SCRIPT + RECORDER_SCRIPT})
    driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    return driver


def with_fake_picker(driver):
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": FAKE_PICKER_SCRIPT})


class PageCase(unittest.TestCase):
    """A page in headless Chromium, opened afresh for each case, as a user drives it."""
    @classmethod
    def setUpClass(cls):
        cls.scratch = pathlib.Path(tempfile.mkdtemp(prefix=PREFIX + "-page."))
        # The page on its own in a folder: it needs nothing beside it.
        cls.page = cls.scratch / "site" / "phonsort.html"
        cls.page.parent.mkdir()
        shutil.copy(PAGE, cls.page)
        cls.downloads = cls.scratch / "downloads"
        cls.downloads.mkdir()
        cls.driver = start_browser(cls.downloads, cls.scratch / "profile")

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def setUp(self):
        for old in self.downloads.iterdir():
            old.unlink()
        self.open_page(self.page.as_uri())

    def tearDown(self):
        errors = [entry["message"] for entry in self.driver.get_log("browser") if entry["level"] == "SEVERE"]
        self.assertEqual(errors, [], "the page reported errors")

    # The page, as a user drives it.

    def open_page(self, url):
        self.driver.get(url)
        self.wait_for_screen("E(xit to DOS) ?")

    def screen_text(self):
        return self.driver.execute_script("return document.getElementById('screen').textContent")

    def wait_for_screen(self, text, seconds=30.0):
        return wait(lambda: text in self.screen_text() and self.screen_text(), "the page to show %r" % text, seconds)

    def press(self, *keys):
        screen = self.driver.find_element(By.ID, "screen")
        for key in keys:
            ActionChains(self.driver).send_keys_to_element(screen, key).perform()

    def open_file(self, data, name="BRIXEL.FON"):
        path = self.scratch / "input" / name
        path.parent.mkdir(exist_ok=True)
        path.write_bytes(data)
        self.driver.find_element(By.ID, "open").send_keys(str(path))
        wait(lambda: "Opened " in self.driver.find_element(By.ID, "status").text, "the page to open the file")

    def run_ended(self):
        return self.driver.find_element(By.ID, "run-again").is_displayed()

    def saved(self, link_id, name):
        """Clicks the link and gives the downloaded bytes; checks the name it offers."""
        link = self.driver.find_element(By.ID, link_id)
        wait(link.is_displayed, "#%s to be offered" % link_id)
        self.assertEqual(link.get_attribute("download"), name)
        target = self.downloads / name
        target.unlink(missing_ok=True)
        link.click()
        wait(lambda: target.exists() and not list(self.downloads.glob("*.crdownload")), "the download of " + name)
        time.sleep(0.2)
        return target.read_bytes()

    def sort_on_page(self, key):
        self.press(key)
        self.wait_for_screen("Do you want hardcopy output ?")
        self.press("y")
        self.wait_for_screen("Place printer at top of form")
        # When "Finished" shows and when the run has ended, by the page's own clock.
        self.driver.execute_script("""
            const screen = document.getElementById('screen');
            window.__finished = window.__ended = null;
            new MutationObserver(() => {
              if (window.__finished === null && screen.textContent.includes('Finished')) window.__finished = performance.now();
            }).observe(screen, {childList: true, subtree: true});
            new MutationObserver(() => {
              if (window.__ended === null && !document.getElementById('run-again').hidden) window.__ended = performance.now();
            }).observe(document.getElementById('run-again'), {attributes: true});""")
        self.press(" ")
        wait(self.run_ended, "the run to end")
        return self.driver.execute_script("return [window.__finished, window.__ended]")

    def script(self, source, *arguments):
        return self.driver.execute_script(source, *arguments)

    def status(self):
        return self.driver.find_element(By.ID, "status").text

    def add_start_script(self, source):
        """A script that runs before the page's own on every page opened in this case."""
        added = self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": source})
        self.addCleanup(self.driver.execute_cdp_cmd, "Page.removeScriptToEvaluateOnNewDocument",
                        {"identifier": added["identifier"]})

    def viewport(self, width, height, mobile=False):
        """The page's window as a phone or a small screen has it, from the next page opened."""
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": width, "height": height, "deviceScaleFactor": 3 if mobile else 1,
                                     "mobile": mobile})
        self.addCleanup(self.driver.execute_cdp_cmd, "Emulation.clearDeviceMetricsOverride", {})
        if mobile:
            self.driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": True, "maxTouchPoints": 5})
            self.addCleanup(self.driver.execute_cdp_cmd, "Emulation.setTouchEmulationEnabled", {"enabled": False})

    def drop(self, files):
        """Files dropped on the page, as (name, bytes) pairs; whether the page took the drop."""
        return self.script("""
            const transfer = new DataTransfer();
            for (const [name, bytes] of arguments[0]) transfer.items.add(new File([new Uint8Array(bytes)], name));
            const over = new DragEvent('dragover', {dataTransfer: transfer, bubbles: true, cancelable: true});
            document.body.dispatchEvent(over);
            const drop = new DragEvent('drop', {dataTransfer: transfer, bubbles: true, cancelable: true});
            document.body.dispatchEvent(drop);
            return over.defaultPrevented && drop.defaultPrevented;""", [[name, list(data)] for name, data in files])

    def at_screen(self, text, script):
        """Runs `script` inside the page at the first frame that shows `text`."""
        self.script("""
            const screen = document.getElementById('screen'), text = arguments[0];
            const watch = new MutationObserver(() => {
              if (!screen.textContent.includes(text)) return;
              watch.disconnect();
              %s
            });
            watch.observe(screen, {childList: true, subtree: true, characterData: true});""" % script, text)

