#!/usr/bin/python3
"""The browser page end to end, in headless Chromium driven by its own driver: what the page
shows and keeps, and the files it gives back, byte for byte those of the Linux program run
on the same input in a real terminal (tmux), both dated alike.

    e2e.py WEB_BUILD LINUX_BUILD [unittest arguments]
"""

import base64
import functools
import http.server
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

WEB_BUILD = pathlib.Path(sys.argv[1]).resolve()
LINUX_BUILD = pathlib.Path(sys.argv[2]).resolve()
del sys.argv[1:3]
PAGE = WEB_BUILD / "phonsort.html"
PHONSORT = LINUX_BUILD / "phonsort"
SAMPLE_TOOL = LINUX_BUILD / "make_sample_directory"
PREFIX = "web24-" + str(os.getpid())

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


def start_browser(downloads, profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    arguments = ["--headless=new", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--no-first-run", "--no-default-browser-check", "--user-data-dir=" + str(profile),
                 "--window-size=1100,800", "--autoplay-policy=no-user-gesture-required"]
    # Chromium's sandbox refuses to start as root; anyone else keeps it.
    if os.geteuid() == 0:
        arguments.append("--no-sandbox")
    for argument in arguments:
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": FIXED_DATE_SCRIPT + RECORDER_SCRIPT})
    driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    return driver


def with_fake_picker(driver):
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": FAKE_PICKER_SCRIPT})


class PageTest(unittest.TestCase):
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

    # The cases.

    def test_start_up_screen_is_the_linux_programs_in_its_colours(self):
        text = self.screen_text()
        rows = text.split("\n")
        self.assertEqual(len(rows), 25)
        self.assertTrue(all(len(row) == 80 for row in rows), [len(row) for row in rows])
        with tempfile.TemporaryDirectory(prefix=PREFIX + "-start.") as scratch:
            folder = pathlib.Path(scratch) / "folder"
            folder.mkdir()
            run = LinuxRun(folder, "none")
            try:
                run.wait_for("E(xit to DOS) ?")
                linux_rows = run.screen().rstrip("\n").split("\n")
                run.keys("e")
                run.wait_for_end()
            finally:
                subprocess.run(["tmux", "-S", str(run.socket), "kill-server"], capture_output=True)
        self.assertEqual([row.rstrip() for row in rows], [row.rstrip() for row in linux_rows] + [""] * (25 - len(linux_rows)))
        # Bright white on blue, every cell, and a black border.
        colours = self.driver.execute_script("""
            const screen = document.getElementById('screen');
            const seen = new Set();
            for (const span of screen.querySelectorAll('span')) {
              const style = getComputedStyle(span);
              seen.add(style.color + ' on ' + style.backgroundColor);
            }
            return [Array.from(seen), getComputedStyle(screen).backgroundColor];""")
        self.assertEqual(colours, [[PALETTE[15] + " on " + PALETTE[1]], PALETTE[0]])

    def test_sorts_by_name_then_by_telephone_as_the_linux_program_does(self):
        original = sample_directory("--entries", "120", "--empty", "30")
        by_name, name_listing = linux_sort(original, "n")
        by_telephone, telephone_listing = linux_sort(by_name, "t")
        self.assertNotEqual(by_name, original)

        self.open_file(original)
        finished, ended = self.sort_on_page("n")
        self.assertEqual(self.saved("save-directory", "BRIXEL.FON"), by_name)
        self.assertEqual(self.saved("save-listing", "LISTING.PRN"), name_listing)
        # "Finished" stands for its second: the browser's 4 ms timers do not stretch it.
        self.assertIsNotNone(finished)
        self.assertGreater(ended - finished, 800)
        self.assertLess(ended - finished, 1800)
        # The beeps: 800 Hz square waves of the program's length, once a key let them sound.
        tones = self.driver.execute_script("return window.__tones")
        self.assertGreaterEqual(len(tones), 2)
        for tone in tones:
            self.assertEqual(tone["type"], "square")
            self.assertAlmostEqual(tone["frequency"], 800, delta=0.5)  # a single-precision parameter
            self.assertAlmostEqual(tone["length"], 0.22, delta=0.03)

        # Run again works on the file as the last run left it.
        self.driver.find_element(By.ID, "run-again").click()
        self.wait_for_screen("E(xit to DOS) ?")
        self.assertFalse(self.driver.find_element(By.ID, "save-directory").is_displayed())
        self.sort_on_page("t")
        self.assertEqual(self.saved("save-directory", "BRIXEL.FON"), by_telephone)
        self.assertEqual(self.saved("save-listing", "LISTING.PRN"), telephone_listing)

    def test_print_view_has_a_sheet_for_each_page_in_unicode(self):
        original = sample_directory("--entries", "150", "--empty", "20")
        _, listing = linux_sort(original, "n")
        self.open_file(original)
        self.sort_on_page("n")
        self.driver.find_element(By.ID, "print").click()
        self.assertEqual(self.driver.execute_script("return window.__printed"), 1)
        sheets = self.driver.execute_script(
            "return Array.from(document.querySelectorAll('#print-view pre'), (pre) => pre.textContent)")
        pages = [page for page in listing.split(b"\x0c")]
        if pages and not pages[-1].replace(b"\r", b"").replace(b"\n", b""):
            pages.pop()
        self.assertGreater(len(pages), 1)
        # A printer prints no control codes but the line ends; NUL pads the fields.
        printable = lambda page: bytes(b for b in page if b >= 0x20 or b == 0x0A).decode("cp437")
        self.assertEqual(sheets, [printable(page) for page in pages])

    def test_break_during_the_sort_ends_with_break_and_never_half_a_file(self):
        # The whole file phase takes some milliseconds here, and the page shows a frame (and
        # takes a click or a key) every 16 ms of its clock; so the page's clock runs fifty
        # times fast for this test, and the break is given from within the page at the
        # first frame of the file phase.
        fast_clock = self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": """
            (() => { const real = performance.now.bind(performance), start = real();
                     performance.now = () => start + (real() - start) * 50; })();"""})
        self.addCleanup(self.driver.execute_cdp_cmd, "Page.removeScriptToEvaluateOnNewDocument",
                        {"identifier": fast_clock["identifier"]})
        original = sample_directory("--entries", "200", "--empty", "0", "--order", "reverse-name")
        by_name, _ = linux_sort(original, "n")
        ways = {
            "the Break button": "document.getElementById('break').click();",
            "Ctrl+C": "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'c', code: 'KeyC', ctrlKey: true}));",
        }
        for way, script in ways.items():
            with self.subTest(way=way):
                self.open_page(self.page.as_uri())
                self.open_file(original)
                self.driver.execute_script("""
                    const screen = document.getElementById('screen');
                    const watch = new MutationObserver(() => {
                      const text = screen.textContent;
                      if (!text.includes('entry: ') || text.includes('hardcopy')) return;
                      watch.disconnect();
                      window.__atBreak = screen.textContent;
                      %s
                    });
                    watch.observe(screen, {childList: true, subtree: true, characterData: true});""" % script)
                self.press("n")
                wait(self.run_ended, "the run to end")
                at_break = self.driver.execute_script("return window.__atBreak")
                self.assertIsNotNone(at_break, "the page drew nothing of the file phase")
                self.assertIn("*Break*", self.screen_text())
                self.assertFalse(self.driver.find_element(By.ID, "save-listing").is_displayed())
                # The program sees the break at its next beep, after the rewrite, as in a
                # terminal: the file is whole, and sorted.
                self.assertEqual(self.saved("save-directory", "BRIXEL.FON"), by_name)

    def test_ctrl_c_at_a_question_is_a_key_as_on_the_pc(self):
        # At a key wait the break key reads as the key Ctrl+C: not Y, so the run ends with
        # no listing and the screen cleared, as it does in a terminal.
        original = sample_directory("--entries", "10", "--empty", "5")
        self.open_file(original)
        self.press("t")
        self.wait_for_screen("Do you want hardcopy output ?")
        ActionChains(self.driver).key_down(Keys.CONTROL).send_keys("c").key_up(Keys.CONTROL).perform()
        wait(self.run_ended, "the run to end")
        self.assertEqual(self.screen_text().strip(), "")
        self.assertFalse(self.driver.find_element(By.ID, "save-listing").is_displayed())
        self.assertEqual(self.saved("save-directory", "BRIXEL.FON"), linux_sort(original, "t")[0])

    def test_a_missing_file_is_made_empty_as_the_program_does(self):
        # Nothing opened: the program makes an empty BRIXEL.FON in the page, as in an empty folder.
        self.sort_on_page("n")
        self.assertEqual(self.saved("save-directory", "BRIXEL.FON"), linux_sort(b"", "n")[0])

    def test_page_uses_no_network(self):
        policy = self.driver.execute_script(
            "return document.querySelector('meta[http-equiv=\"Content-Security-Policy\"]').content")
        for directive in ("default-src 'none'", "connect-src 'none'", "img-src 'none'", "font-src 'none'"):
            self.assertIn(directive, policy)
        # Only the page's own script and style run: they are named by their hashes.
        self.assertNotIn("'unsafe-inline'", policy)
        self.assertIn("script-src 'sha256-", policy)
        refused = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch('data:text/plain,x').then(() => done('fetched'), () => done('refused'));""")
        self.assertEqual(refused, "refused")
        self.driver.get_log("browser")  # the refusal just provoked is no error of the page
        resources = self.driver.execute_script("return performance.getEntriesByType('resource').length")
        self.assertEqual(resources, 0)

    def test_page_works_from_a_static_web_server(self):
        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass
        handler = functools.partial(Quiet, directory=str(self.page.parent))
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            self.open_page("http://127.0.0.1:%d/phonsort.html" % server.server_address[1])
            original = sample_directory("--entries", "40", "--empty", "10")
            self.open_file(original)
            self.sort_on_page("t")
            self.assertEqual(self.saved("save-directory", "BRIXEL.FON"), linux_sort(original, "t")[0])
        finally:
            server.shutdown()
            server.server_close()

    def test_files_from_the_edge_sort_as_the_linux_program_sorts_them(self):
        full = sample_directory("--entries", "200", "--empty", "0")
        cases = {
            "a tail after the last whole record": sample_directory("--entries", "30", "--empty", "10") + b"tail",
            "records past the 200th": full + full[: 48 * 5],
            "a single short record": b"\x05Zebra",
            "bytes of every value": bytes(range(256)) * 3,
        }
        for what, original in cases.items():
            with self.subTest(what):
                self.open_page(self.page.as_uri())
                self.open_file(original)
                by_name, listing = linux_sort(original, "n")
                self.sort_on_page("n")
                self.assertEqual(self.saved("save-directory", "BRIXEL.FON"), by_name)
                self.assertEqual(self.saved("save-listing", "LISTING.PRN"), listing)

    def test_a_file_is_not_replaced_while_the_run_has_it_open(self):
        first = sample_directory("--entries", "20", "--empty", "5")
        self.open_file(first)
        self.press("n")
        self.wait_for_screen("Do you want hardcopy output ?")
        path = self.scratch / "input" / "OTHER.FON"
        path.write_bytes(b"x" * 48)
        self.driver.find_element(By.ID, "open").send_keys(str(path))
        wait(lambda: "open" in self.driver.find_element(By.ID, "status").text and
             "once it has ended" in self.driver.find_element(By.ID, "status").text, "the page to refuse the file")
        self.press("n")
        wait(self.run_ended, "the run to end")
        self.assertEqual(self.saved("save-directory", "BRIXEL.FON"), linux_sort(first, "n")[0])

    def test_a_file_too_large_for_the_page_is_refused_and_the_run_goes_on(self):
        path = self.scratch / "input" / "HUGE.FON"
        path.parent.mkdir(exist_ok=True)
        with open(path, "wb") as huge:
            huge.truncate(64 * 1024 * 1024 + 1)
        try:
            self.driver.find_element(By.ID, "open").send_keys(str(path))
            wait(lambda: "too large" in self.driver.find_element(By.ID, "status").text, "the page to refuse the file")
        finally:
            path.unlink()
        self.assertIn("E(xit to DOS) ?", self.screen_text())
        self.sort_on_page("n")
        self.assertEqual(self.saved("save-directory", "BRIXEL.FON"), linux_sort(b"", "n")[0])

    def test_page_contract(self):
        self.assertEqual(self.driver.find_element(By.ID, "open").get_attribute("type"), "file")
        self.assertEqual(self.driver.find_element(By.ID, "break").tag_name, "button")
        for link in ("save-directory", "save-listing"):
            element = self.driver.find_element(By.ID, link)
            self.assertEqual(element.tag_name, "a")
            self.assertFalse(element.is_displayed(), link + " is offered before there is anything to save")
        help_text = self.driver.find_element(By.ID, "help").get_attribute("textContent")
        for words in ("Keys the browser keeps", "Ctrl+W", "journal"):
            self.assertIn(words, help_text)


class InPlaceTest(unittest.TestCase):
    """Where the browser can write a file in place, the sorted file goes back into the file
    opened, once, whole, at the end of the run; and a write that fails says so and leaves
    the download."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = pathlib.Path(tempfile.mkdtemp(prefix=PREFIX + "-inplace."))
        (cls.scratch / "downloads").mkdir()
        cls.driver = start_browser(cls.scratch / "downloads", cls.scratch / "profile")
        with_fake_picker(cls.driver)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def run_in_place(self, original, fails):
        self.driver.get(PAGE.as_uri())
        wait(lambda: "E(xit to DOS) ?" in self.driver.find_element(By.ID, "screen").get_attribute("textContent"), "the menu")
        self.driver.execute_script("window.__inPlace = new Uint8Array(arguments[0]); window.__pickerFails = arguments[1];",
                                   list(original), fails)
        button = self.driver.find_element(By.ID, "open-in-place")
        self.assertTrue(button.is_displayed())
        button.click()
        wait(lambda: "written back into it" in self.driver.find_element(By.ID, "status").text, "the page to open the file")
        screen = self.driver.find_element(By.ID, "screen")
        for key in ("t", "n"):
            ActionChains(self.driver).send_keys_to_element(screen, key).perform()
            if key == "t":
                wait(lambda: "hardcopy" in screen.get_attribute("textContent"), "the hardcopy question")
        wait(lambda: self.driver.find_element(By.ID, "run-again").is_displayed(), "the run to end")

    def test_the_sorted_file_is_written_back_once_and_whole(self):
        original = sample_directory("--entries", "60", "--empty", "10")
        self.run_in_place(original, False)
        wait(lambda: "written back to BRIXEL.FON" in self.driver.find_element(By.ID, "status").text, "the write-back")
        written = self.driver.execute_script("return window.__written")
        self.assertEqual([bytes(w) for w in written], [linux_sort(original, "t")[0]])

    def test_a_failed_write_back_says_so_and_keeps_the_download(self):
        original = sample_directory("--entries", "60", "--empty", "10")
        self.run_in_place(original, True)
        wait(lambda: "Could not write back" in self.driver.find_element(By.ID, "status").text, "the failure to be told")
        self.assertIn("The disk is full", self.driver.find_element(By.ID, "status").text)
        self.assertTrue(self.driver.find_element(By.ID, "save-directory").is_displayed())
        self.assertEqual(self.driver.execute_script("return window.__written"), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
