"""The page is the program: files and listings byte for byte the Linux program's on the same
input, its screen and colours, and the page's own promises (no network, one file, in place)."""

import functools
import http.server
import pathlib
import shutil
import subprocess
import tempfile
import threading
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import webpage as w


class PageTest(w.PageCase):
    def test_start_up_screen_is_the_linux_programs_in_its_colours(self):
        text = self.screen_text()
        rows = text.split("\n")
        self.assertEqual(len(rows), 25)
        self.assertTrue(all(len(row) == 80 for row in rows), [len(row) for row in rows])
        with tempfile.TemporaryDirectory(prefix=w.PREFIX + "-start.") as scratch:
            folder = pathlib.Path(scratch) / "folder"
            folder.mkdir()
            run = w.LinuxRun(folder, "none")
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
        self.assertEqual(colours, [[w.PALETTE[15] + " on " + w.PALETTE[1]], w.PALETTE[0]])

    def test_sorts_by_name_then_by_telephone_as_the_linux_program_does(self):
        original = w.sample_directory("--entries", "120", "--empty", "30")
        by_name, name_listing = w.linux_sort(original, "n")
        by_telephone, telephone_listing = w.linux_sort(by_name, "t")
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
        original = w.sample_directory("--entries", "150", "--empty", "20")
        _, listing = w.linux_sort(original, "n")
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
        original = w.sample_directory("--entries", "200", "--empty", "0", "--order", "reverse-name")
        by_name, _ = w.linux_sort(original, "n")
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
                w.wait(self.run_ended, "the run to end")
                at_break = self.driver.execute_script("return window.__atBreak")
                self.assertIsNotNone(at_break, "the page drew nothing of the file phase")
                self.assertIn("*Break*", self.screen_text())
                self.assertFalse(self.driver.find_element(By.ID, "save-listing").is_displayed())
                # The program sees the break at its next beep, after the rewrite, as in a
                # terminal: the file is whole, and sorted.
                self.assertEqual(self.saved("save-directory", "BRIXEL.FON"), by_name)

    def test_ctrl_c_at_a_question_is_a_key_as_on_the_pc(self):
        # At a key w.wait the break key reads as the key Ctrl+C: not Y, so the run ends with
        # no listing and the screen cleared, as it does in a terminal.
        original = w.sample_directory("--entries", "10", "--empty", "5")
        self.open_file(original)
        self.press("t")
        self.wait_for_screen("Do you want hardcopy output ?")
        ActionChains(self.driver).key_down(Keys.CONTROL).send_keys("c").key_up(Keys.CONTROL).perform()
        w.wait(self.run_ended, "the run to end")
        self.assertEqual(self.screen_text().strip(), "")
        self.assertFalse(self.driver.find_element(By.ID, "save-listing").is_displayed())
        self.assertEqual(self.saved("save-directory", "BRIXEL.FON"), w.linux_sort(original, "t")[0])

    def test_a_missing_file_is_made_empty_as_the_program_does(self):
        # Nothing opened: the program makes an empty BRIXEL.FON in the page, as in an empty folder.
        self.sort_on_page("n")
        self.assertEqual(self.saved("save-directory", "BRIXEL.FON"), w.linux_sort(b"", "n")[0])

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
            original = w.sample_directory("--entries", "40", "--empty", "10")
            self.open_file(original)
            self.sort_on_page("t")
            self.assertEqual(self.saved("save-directory", "BRIXEL.FON"), w.linux_sort(original, "t")[0])
        finally:
            server.shutdown()
            server.server_close()

    def test_files_from_the_edge_sort_as_the_linux_program_sorts_them(self):
        full = w.sample_directory("--entries", "200", "--empty", "0")
        cases = {
            "a tail after the last whole record": w.sample_directory("--entries", "30", "--empty", "10") + b"tail",
            "records past the 200th": full + full[: 48 * 5],
            "a single short record": b"\x05Zebra",
            "bytes of every value": bytes(range(256)) * 3,
        }
        for what, original in cases.items():
            with self.subTest(what):
                self.open_page(self.page.as_uri())
                self.open_file(original)
                by_name, listing = w.linux_sort(original, "n")
                self.sort_on_page("n")
                self.assertEqual(self.saved("save-directory", "BRIXEL.FON"), by_name)
                self.assertEqual(self.saved("save-listing", "LISTING.PRN"), listing)

    def test_a_file_is_not_replaced_while_the_run_has_it_open(self):
        first = w.sample_directory("--entries", "20", "--empty", "5")
        self.open_file(first)
        self.press("n")
        self.wait_for_screen("Do you want hardcopy output ?")
        path = self.scratch / "input" / "OTHER.FON"
        path.write_bytes(b"x" * 48)
        self.driver.find_element(By.ID, "open").send_keys(str(path))
        w.wait(lambda: "open" in self.driver.find_element(By.ID, "status").text and
             "once it has ended" in self.driver.find_element(By.ID, "status").text, "the page to refuse the file")
        self.press("n")
        w.wait(self.run_ended, "the run to end")
        self.assertEqual(self.saved("save-directory", "BRIXEL.FON"), w.linux_sort(first, "n")[0])

    def test_a_file_too_large_for_the_page_is_refused_and_the_run_goes_on(self):
        path = self.scratch / "input" / "HUGE.FON"
        path.parent.mkdir(exist_ok=True)
        with open(path, "wb") as huge:
            huge.truncate(64 * 1024 * 1024 + 1)
        try:
            self.driver.find_element(By.ID, "open").send_keys(str(path))
            w.wait(lambda: "too large" in self.driver.find_element(By.ID, "status").text, "the page to refuse the file")
        finally:
            path.unlink()
        self.assertIn("E(xit to DOS) ?", self.screen_text())
        self.sort_on_page("n")
        self.assertEqual(self.saved("save-directory", "BRIXEL.FON"), w.linux_sort(b"", "n")[0])

    def test_page_contract(self):
        self.assertEqual(self.driver.find_element(By.ID, "open").get_attribute("type"), "file")
        self.assertEqual(self.driver.find_element(By.ID, "break").tag_name, "button")
        for link in ("save-directory", "save-listing"):
            element = self.driver.find_element(By.ID, link)
            self.assertEqual(element.tag_name, "a")
            self.assertFalse(element.is_displayed(), link + " is offered before there is anything to save")
        help_text = self.driver.find_element(By.ID, "help").get_attribute("textContent")
        for words in ("Keys the browser keeps", "Ctrl+W", "journal", "doc/web.md"):
            self.assertIn(words, help_text)
        # The page's script takes the program's names and sizes from the program itself.
        script = self.page.read_text(encoding="utf-8").split("<script>", 1)[1]
        for spelled in ("BRIXEL.FON", "-journal", "64 * 1024 * 1024", "67108864", "kRows = 25"):
            self.assertNotIn(spelled, script)
        self.assertEqual(self.driver.find_element(By.ID, "open-label").text, "Open BRIXEL.FON…")



class InPlaceTest(unittest.TestCase):
    """Where the browser can write a file in place, the sorted file goes back into the file
    opened, once, whole, at the end of the run; and a write that fails says so and leaves
    the download."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = pathlib.Path(tempfile.mkdtemp(prefix=w.PREFIX + "-inplace."))
        (cls.scratch / "downloads").mkdir()
        cls.driver = w.start_browser(cls.scratch / "downloads", cls.scratch / "profile")
        w.with_fake_picker(cls.driver)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def run_in_place(self, original, fails):
        self.driver.get(w.PAGE.as_uri())
        w.wait(lambda: "E(xit to DOS) ?" in self.driver.find_element(By.ID, "screen").get_attribute("textContent"), "the menu")
        self.driver.execute_script("window.__inPlace = new Uint8Array(arguments[0]); window.__pickerFails = arguments[1];",
                                   list(original), fails)
        button = self.driver.find_element(By.ID, "open-in-place")
        self.assertTrue(button.is_displayed())
        button.click()
        w.wait(lambda: "written back into it" in self.driver.find_element(By.ID, "status").text, "the page to open the file")
        screen = self.driver.find_element(By.ID, "screen")
        for key in ("t", "n"):
            ActionChains(self.driver).send_keys_to_element(screen, key).perform()
            if key == "t":
                w.wait(lambda: "hardcopy" in screen.get_attribute("textContent"), "the hardcopy question")
        w.wait(lambda: self.driver.find_element(By.ID, "run-again").is_displayed(), "the run to end")

    def test_the_sorted_file_is_written_back_once_and_whole(self):
        original = w.sample_directory("--entries", "60", "--empty", "10")
        self.run_in_place(original, False)
        w.wait(lambda: "written back to BRIXEL.FON" in self.driver.find_element(By.ID, "status").text, "the write-back")
        written = self.driver.execute_script("return window.__written")
        self.assertEqual([bytes(w) for w in written], [w.linux_sort(original, "t")[0]])

    def test_a_failed_write_back_says_so_and_keeps_the_download(self):
        original = w.sample_directory("--entries", "60", "--empty", "10")
        self.run_in_place(original, True)
        w.wait(lambda: "Could not write back" in self.driver.find_element(By.ID, "status").text, "the failure to be told")
        self.assertIn("The disk is full", self.driver.find_element(By.ID, "status").text)
        self.assertTrue(self.driver.find_element(By.ID, "save-directory").is_displayed())
        self.assertEqual(self.driver.execute_script("return window.__written"), [])
