"""What the page does with your file: a file dropped loads as Open does, a file opened while
a run has begun on its own is refused and nothing sorted is dropped, the page says when it
sorts no file of yours, the status line says after every run what became of the file, and
closing the page before a sort is written back in place asks first."""

import shutil
import tempfile
import pathlib
import unittest

from selenium.webdriver.common.by import By

import webpage as w

# Whether the page asks before it is closed.
ASKS_BEFORE_CLOSING = """
const event = new Event('beforeunload', {cancelable: true});
window.dispatchEvent(event);
return event.defaultPrevented;"""


class FilesTest(w.PageCase):
    def test_a_dropped_file_loads_as_open_does_with_the_same_checks(self):
        original = w.sample_directory("--entries", "70", "--empty", "20")
        by_name, listing = w.linux_sort(original, "n")
        # Two files, or something that is not a file, are not taken.
        self.assertTrue(self.drop([("A.FON", b"a" * 48), ("B.FON", b"b" * 48)]))
        self.assertIn("Drop one file", self.status())
        self.assertFalse(self.script("""
            const transfer = new DataTransfer();
            transfer.setData('text/plain', 'not a file');
            const over = new DragEvent('dragover', {dataTransfer: transfer, bubbles: true, cancelable: true});
            document.body.dispatchEvent(over);
            return over.defaultPrevented;"""))
        # A file too large for a dialing directory is refused before it is read.
        self.script("""
            const transfer = new DataTransfer();
            transfer.items.add(new File([new Uint8Array(64 * 1024 * 1024 + 1)], 'HUGE.FON'));
            document.body.dispatchEvent(new DragEvent('drop', {dataTransfer: transfer, bubbles: true, cancelable: true}));""")
        w.wait(lambda: "too large" in self.status(), "the page to refuse the file")
        # A name is never markup.
        hostile = "<img src=x onerror=window.__ran=1>.FON"
        self.assertTrue(self.drop([(hostile, b"\x05Zebra")]))
        w.wait(lambda: "Opened " + hostile in self.status(), "the page to open the file")
        self.assertEqual(self.script("return [document.querySelectorAll('img').length, window.__ran || 0]"), [0, 0])
        self.assertTrue(self.drop([("MY.FON", original)]))
        w.wait(lambda: "Opened MY.FON (%d bytes)" % len(original) in self.status(), "the page to open the dropped file")
        self.sort_on_page("n")
        self.assertEqual(self.saved("save-directory", "BRIXEL.FON"), by_name)
        self.assertEqual(self.saved("save-listing", "LISTING.PRN"), listing)

    def test_a_file_opened_during_finished_is_refused_and_the_sort_is_kept(self):
        first = w.sample_directory("--entries", "40", "--empty", "5", "--order", "reverse-name")
        self.open_file(first)
        self.press("n")
        self.wait_for_screen("Do you want hardcopy output ?")
        self.press("y")
        self.wait_for_screen("Place printer at top of form")
        self.at_screen("Finished", """
            const transfer = new DataTransfer();
            transfer.items.add(new File([new Uint8Array(48).fill(65)], 'OTHER.FON'));
            document.body.dispatchEvent(new DragEvent('drop', {dataTransfer: transfer, bubbles: true, cancelable: true}));
            setTimeout(() => { window.__refusal = document.getElementById('status').textContent; }, 0);""")
        self.script("""
            window.__told = [];
            const status = document.getElementById('status');
            new MutationObserver(() => window.__told.push(status.textContent)).observe(status, {childList: true, characterData: true, subtree: true});""")
        # And by Open, at the same moment.
        path = self.scratch / "input" / "THIRD.FON"
        path.write_bytes(b"z" * 96)
        self.press(" ")
        self.wait_for_screen("Finished")
        self.driver.find_element(By.ID, "open").send_keys(str(path))
        w.wait(self.run_ended, "the run to end")
        refusal = w.wait(lambda: self.script("return window.__refusal"), "the refusal")
        self.assertIn("OTHER.FON was not opened", refusal)
        self.assertIn("once it has ended", refusal)
        self.assertTrue(any("THIRD.FON was not opened" in told for told in self.script("return window.__told")))
        by_name, listing = w.linux_sort(first, "n")
        self.assertEqual(self.saved("save-directory", "BRIXEL.FON"), by_name)
        self.assertEqual(self.saved("save-listing", "LISTING.PRN"), listing)
        # The next run sorts what the last one left, not a file refused.
        self.driver.find_element(By.ID, "run-again").click()
        self.wait_for_screen("E(xit to DOS) ?")
        self.sort_on_page("t")
        self.assertEqual(self.saved("save-directory", "BRIXEL.FON"), w.linux_sort(by_name, "t")[0])

    def test_without_a_file_the_page_says_it_sorts_a_blank_directory(self):
        status = self.status()
        self.assertIn("No file opened: N and T sort an empty directory of 200 blank entries, as phonsort does in a "
                      "folder without BRIXEL.FON", status)
        self.sort_on_page("n")
        link = self.driver.find_element(By.ID, "save-directory")
        self.assertEqual(link.text, "Save blank BRIXEL.FON")
        self.assertIn("blank BRIXEL.FON", self.status())
        self.assertIn("not a file of yours", self.status())
        self.assertEqual(self.saved("save-directory", "BRIXEL.FON"), w.linux_sort(b"", "n")[0])
        self.assertIn("downloads", self.status())
        # An opened file is named for what it is.
        self.open_file(w.sample_directory("--entries", "10", "--empty", "2"))
        self.sort_on_page("t")
        self.assertEqual(self.driver.find_element(By.ID, "save-directory").text, "Save BRIXEL.FON")

    def test_the_status_line_says_after_every_run_what_became_of_the_file(self):
        original = w.sample_directory("--entries", "30", "--empty", "5")
        self.open_file(original, "MINE.FON")
        question = "Do you want hardcopy output ?"
        ctrl_c = "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'c', code: 'KeyC', ctrlKey: true, cancelable: true}))"
        endings = {
            "E at the menu": (["e"], "The run ended without sorting: MINE.FON is unchanged."),
            "N then N at the question": (["n", question, "n"], "MINE.FON on your disk is unchanged until you save over it."),
            "Ctrl+C at the question": (["t", question, ctrl_c], "stopped with Break after its sort"),
        }
        for what, (steps, told) in endings.items():
            with self.subTest(what):
                if self.run_ended():
                    self.driver.find_element(By.ID, "run-again").click()
                    self.wait_for_screen("E(xit to DOS) ?")
                self.assertTrue(self.driver.find_element(By.ID, "break").is_enabled())
                for step in steps:
                    if step == question:
                        self.wait_for_screen(question)
                    elif step == ctrl_c:
                        self.script(ctrl_c)
                    else:
                        self.press(step)
                w.wait(self.run_ended, "the run to end")
                self.assertIn(told, self.status())
                # Nothing runs: no Break to press, and keys say so.
                self.assertFalse(self.driver.find_element(By.ID, "break").is_enabled())
                self.press("x")
                self.assertIn("Run again starts phonsort again", self.status())


class InPlaceWarningTest(w.PageCase):
    """Closing the page while a sort is not yet written back in place asks first."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        w.with_fake_picker(cls.driver)

    def test_closing_before_the_write_back_asks_first(self):
        original = w.sample_directory("--entries", "60", "--empty", "10")
        self.open_page(self.page.as_uri())
        self.assertFalse(self.script(ASKS_BEFORE_CLOSING), "nothing sorted yet")
        self.script("window.__inPlace = new Uint8Array(arguments[0]);", list(original))
        self.driver.find_element(By.ID, "open-in-place").click()
        w.wait(lambda: "written back into it" in self.status(), "the page to open the file")
        self.assertFalse(self.script(ASKS_BEFORE_CLOSING), "nothing sorted yet")
        self.press("n")
        self.wait_for_screen("Do you want hardcopy output ?")
        self.assertTrue(self.script(ASKS_BEFORE_CLOSING), "the sort is not written back")
        self.press("n")
        w.wait(lambda: "written back to BRIXEL.FON in place" in self.status(), "the write-back")
        self.assertFalse(self.script(ASKS_BEFORE_CLOSING), "the sort is written back")
        self.assertEqual([bytes(data) for data in self.script("return window.__written")], [w.linux_sort(original, "n")[0]])
        # A copy opened with Open is the user's to save; the page does not hold them.
        self.open_file(original)
        self.press("n")
        self.wait_for_screen("Do you want hardcopy output ?")
        self.assertFalse(self.script(ASKS_BEFORE_CLOSING))


if __name__ == "__main__":
    unittest.main()
