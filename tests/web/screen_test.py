"""The page on the screens people have: a phone whose on-screen keys sort a file, windows from
a desktop's down to 640x360 that show the whole screen and smaller ones that scroll, and a
print view of one sheet for each listing page on Letter and on A4, one dialog a click.
PHONSORT_WEB_SHOTS=FOLDER keeps a screenshot of each size there, to look at."""

import base64
import os
import pathlib
import re
import subprocess
import tempfile
import time
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

import webpage as w

# The screen's place against its scrolled area and the window, and its text size.
GEOMETRY = """
const stage = document.getElementById('stage'), screen = document.getElementById('screen');
stage.scrollTo(0, 0);
const area = stage.getBoundingClientRect(), first = screen.getBoundingClientRect();
stage.scrollTo(stage.scrollWidth, stage.scrollHeight);
const last = screen.getBoundingClientRect();
stage.scrollTo(0, 0);
return {font: parseFloat(getComputedStyle(screen).fontSize),
        scrolls: stage.scrollWidth > stage.clientWidth + 1 || stage.scrollHeight > stage.clientHeight + 1,
        reachable: first.left >= area.left - 1 && first.top >= area.top - 1 &&
                   last.right <= area.left + stage.clientWidth + 1 && last.bottom <= area.top + stage.clientHeight + 1,
        inWindow: area.bottom <= window.innerHeight + 1 && area.right <= window.innerWidth + 1,
        touchKeys: !document.getElementById('touch-keys').hidden};
"""
VISIBLE_KEYS = """
return Array.from(document.querySelectorAll('#touch-keys button[data-key], #touch-keys button[data-break]'))
  .filter((button) => button.offsetParent !== null)
  .map((button) => { const box = button.getBoundingClientRect();
                     return [button.getAttribute('aria-label'), Math.round(box.width), Math.round(box.height)]; });
"""


class ScreenTest(w.PageCase):
    def shot(self, name):
        folder = os.environ.get("PHONSORT_WEB_SHOTS")
        if folder:
            pathlib.Path(folder).mkdir(parents=True, exist_ok=True)
            self.driver.save_screenshot(str(pathlib.Path(folder) / (name + ".png")))

    def geometry(self):
        return self.script(GEOMETRY)

    def settled_geometry(self):
        """The geometry once the screen has been fitted to its area again: the page refits
        when the area changes (a button appears, the window is resized), a frame later."""
        last = [None]

        def same_twice():
            now = self.geometry()
            settled = now == last[0]
            last[0] = now
            return settled

        w.wait(same_twice, "the screen to be fitted to its area", 5.0)
        time.sleep(0.2)
        return self.geometry()

    def tap(self, label):
        box = self.script("""
            const button = Array.from(document.querySelectorAll('#touch-keys button'))
              .find((b) => b.getAttribute('aria-label') === arguments[0] && b.offsetParent !== null);
            if (!button) return null;
            const r = button.getBoundingClientRect();
            return [r.left + r.width / 2, r.top + r.height / 2];""", label)
        self.assertIsNotNone(box, "no on-screen key %r" % label)
        point = {"x": box[0], "y": box[1]}
        self.driver.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": "touchStart", "touchPoints": [point]})
        self.driver.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": "touchEnd", "touchPoints": []})

    def keys_shown(self):
        return [label for label, width, height in self.script(VISIBLE_KEYS)]

    def test_a_phone_sorts_a_file_with_its_on_screen_keys(self):
        self.viewport(390, 844, mobile=True)
        self.open_page(self.page.as_uri())
        original = w.sample_directory("--entries", "80", "--empty", "20")
        by_name, listing = w.linux_sort(original, "n")
        self.open_file(original)
        w.wait(lambda: self.keys_shown() == ["N", "T", "E", "Break"], "the menu's keys")
        for label, width, height in self.script(VISIBLE_KEYS):
            self.assertGreaterEqual(min(width, height), 44, label)
        geometry = self.geometry()
        self.assertGreaterEqual(geometry["font"], 8)
        self.assertTrue(geometry["reachable"] and geometry["inWindow"], geometry)
        self.shot("phone-menu")
        self.tap("N")
        self.wait_for_screen("Do you want hardcopy output ?")
        w.wait(lambda: self.keys_shown() == ["N", "Y", "Break"], "the question's keys")
        self.tap("Y")
        self.wait_for_screen("Place printer at top of form")
        w.wait(lambda: self.keys_shown() == ["Any key", "Break"], "the key for any key")
        self.shot("phone-any-key")
        self.tap("Any key")
        w.wait(self.run_ended, "the run to end")
        self.assertEqual(self.saved("save-directory", "BRIXEL.FON"), by_name)
        self.assertEqual(self.saved("save-listing", "LISTING.PRN"), listing)
        # Any other key comes from the system's keyboard, whose text the page gives as keys.
        self.driver.find_element(By.ID, "run-again").click()
        self.wait_for_screen("E(xit to DOS) ?")
        self.tap("The system's keyboard")
        self.assertEqual(self.script("return document.activeElement.id"), "type-in")
        self.driver.execute_cdp_cmd("Input.insertText", {"text": "e"})
        w.wait(self.run_ended, "E to end the run")
        self.assertIn("The run ended without sorting", self.status())

    def test_a_desktop_keeps_its_look(self):
        geometry = self.geometry()
        self.assertFalse(geometry["touchKeys"])
        self.assertFalse(geometry["scrolls"])
        self.assertGreaterEqual(geometry["font"], 10)
        self.assertTrue(self.driver.find_element(By.ID, "help-line").is_displayed())
        self.shot("desktop")

    def test_windows_down_to_640_by_360_show_the_whole_screen_and_smaller_ones_scroll(self):
        original = w.sample_directory("--entries", "150", "--empty", "20")
        for width, height in ((1024, 400), (640, 360), (560, 300)):
            with self.subTest(window="%dx%d" % (width, height)):
                cleanups = len(self._cleanups)
                self.viewport(width, height)
                self.open_page(self.page.as_uri())
                at_start = self.settled_geometry()
                self.open_file(original)
                self.sort_on_page("n")
                # Now with every button the page has.
                after = self.settled_geometry()
                self.shot("window-%dx%d" % (width, height))
                for geometry in (at_start, after):
                    self.assertTrue(geometry["reachable"] and geometry["inWindow"], geometry)
                    if width >= 640 and height >= 360:
                        self.assertFalse(geometry["scrolls"], geometry)
                    else:
                        self.assertTrue(geometry["scrolls"], geometry)
                        self.assertEqual(geometry["font"], 8)
                while len(self._cleanups) > cleanups:
                    function, args, kwargs = self._cleanups.pop()
                    function(*args, **kwargs)

    def test_print_gives_one_sheet_a_listing_page_on_letter_and_a4_and_one_dialog_a_click(self):
        original = w.sample_directory("--entries", "200", "--empty", "0")
        _, listing = w.linux_sort(original, "n")
        pages = w.listing_pages(listing)
        self.assertGreater(len(pages), 2)
        self.open_file(original)
        self.sort_on_page("n")
        print_button = self.driver.find_element(By.ID, "print")
        ActionChains(self.driver).double_click(print_button).perform()
        self.assertEqual(self.script("return window.__printed"), 1)
        time.sleep(0.7)
        print_button.click()
        self.assertEqual(self.script("return window.__printed"), 2)
        for paper, (width, height) in {"Letter": (8.5, 11), "A4": (8.27, 11.69)}.items():
            with self.subTest(paper=paper):
                pdf = base64.b64decode(self.driver.execute_cdp_cmd("Page.printToPDF", {
                    "paperWidth": width, "paperHeight": height, "printBackground": False})["data"])
                with tempfile.NamedTemporaryFile(suffix=".pdf") as file:
                    file.write(pdf)
                    file.flush()
                    info = subprocess.run(["pdfinfo", file.name], capture_output=True, text=True, check=True).stdout
                    sheets = int(re.search(r"^Pages:\s+(\d+)", info, re.M).group(1))
                    self.assertEqual(sheets, len(pages), "%s: %d sheets for %d listing pages" % (paper, sheets, len(pages)))
                    for number, page in enumerate(pages, 1):
                        text = subprocess.run(["pdftotext", "-layout", "-f", str(number), "-l", str(number), file.name, "-"],
                                              capture_output=True, text=True, check=True).stdout
                        last_line = [line for line in w.printable(page).split("\n") if line.strip()][-1]
                        self.assertIn(last_line.split()[0], text, "%s sheet %d" % (paper, number))
                        self.assertEqual(text.count("Dialing Directory for BRIXEL"), 1, "%s sheet %d" % (paper, number))


if __name__ == "__main__":
    unittest.main()
