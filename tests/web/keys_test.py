"""The page's keys as people use them: the browser keeps its shortcuts at every moment of a
run, Space and Enter reach a program that waits for a key wherever the focus is, a browser
without sound still has every key, and a screen reader hears each new prompt."""

import json
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import webpage as w

# The browser's keys: reload, print, find, zoom, full screen, its tools, its address bar
# and menus, and the system's Cmd.
SHORTCUTS = {
    "Ctrl+F": {"key": "f", "code": "KeyF", "ctrlKey": True},
    "Ctrl+P": {"key": "p", "code": "KeyP", "ctrlKey": True},
    "Ctrl+R": {"key": "r", "code": "KeyR", "ctrlKey": True},
    "Ctrl+W": {"key": "w", "code": "KeyW", "ctrlKey": True},
    "Ctrl+Plus": {"key": "+", "code": "Equal", "ctrlKey": True, "shiftKey": True},
    "Ctrl+Shift+I": {"key": "I", "code": "KeyI", "ctrlKey": True, "shiftKey": True},
    "F5": {"key": "F5", "code": "F5"},
    "F11": {"key": "F11", "code": "F11"},
    "F12": {"key": "F12", "code": "F12"},
    "Alt+D": {"key": "d", "code": "KeyD", "altKey": True},
    "Alt+E": {"key": "e", "code": "KeyE", "altKey": True},
    "Alt+F": {"key": "f", "code": "KeyF", "altKey": True},
    "Cmd+F": {"key": "f", "code": "KeyF", "metaKey": True},
}
# Which of them the page prevented, each dispatched as the browser would at the screen.
PREVENTED_SCRIPT = """
window.__prevented = (shortcuts) => Object.entries(shortcuts).filter(([name, init]) => {
  const event = new KeyboardEvent('keydown', Object.assign({bubbles: true, cancelable: true}, init));
  document.getElementById('screen').dispatchEvent(event);
  return event.defaultPrevented;
}).map(([name]) => name);
"""


class KeysTest(w.PageCase):
    def prevented(self, init):
        return self.script("""
            const event = new KeyboardEvent('keydown', Object.assign({bubbles: true, cancelable: true}, arguments[0]));
            document.getElementById('screen').dispatchEvent(event);
            return event.defaultPrevented;""", init)

    def test_the_browser_keeps_its_shortcuts_at_every_moment_and_ctrl_c_is_still_the_break(self):
        self.add_start_script(PREVENTED_SCRIPT + w.FAST_CLOCK_SCRIPT)
        self.open_page(self.page.as_uri())
        original = w.sample_directory("--entries", "200", "--empty", "0", "--order", "reverse-name")
        self.open_file(original)
        seen = {"at the menu": self.script("return window.__prevented(arguments[0])", SHORTCUTS)}
        self.assertEqual(seen["at the menu"], [], "prevented at the menu")
        # Within the page, at the first frame of the sort and of "Finished".
        self.at_screen("entry: ", "window.__duringSort = window.__prevented(%s);" % json.dumps(SHORTCUTS))
        self.press("n")
        self.wait_for_screen("Do you want hardcopy output ?")
        seen["during the sort"] = self.script("return window.__duringSort")
        seen["at the question"] = self.script("return window.__prevented(arguments[0])", SHORTCUTS)
        # The program's own keys are still its: they are kept from the browser.
        self.assertTrue(self.prevented({"key": "y", "code": "KeyY"}))
        self.wait_for_screen("Place printer at top of form")
        seen["at press any key"] = self.script("return window.__prevented(arguments[0])", SHORTCUTS)
        self.at_screen("Finished", "window.__atFinished = window.__prevented(%s);" % json.dumps(SHORTCUTS))
        self.press(" ")
        w.wait(self.run_ended, "the run to end")
        seen["during Finished"] = self.script("return window.__atFinished")
        seen["after the run"] = self.script("return window.__prevented(arguments[0])", SHORTCUTS)
        self.assertEqual(seen, {moment: [] for moment in seen})

        # Ctrl+C is the break key: kept from the browser (no copy), and the run stops.
        self.driver.find_element(By.ID, "run-again").click()
        self.wait_for_screen("E(xit to DOS) ?")
        self.press("t")
        self.wait_for_screen("Do you want hardcopy output ?")
        self.assertTrue(self.prevented({"key": "c", "code": "KeyC", "ctrlKey": True}))
        w.wait(self.run_ended, "the run to end")
        self.assertFalse(self.driver.find_element(By.ID, "save-listing").is_displayed())
        self.assertIn("stopped with Break", self.status())

    def test_space_and_enter_reach_a_waiting_program_whatever_has_the_focus(self):
        controls = ["open", "open-in-place", "break", "help-summary"]
        self.script("""
            document.querySelector('#help summary').id = 'help-summary';
            window.__clicks = {};
            for (const id of arguments[0]) {
              window.__clicks[id] = 0;
              document.getElementById(id).addEventListener('click', () => { window.__clicks[id] += 1; });
            }
            window.__taken = [];
            window.addEventListener('keydown', (event) => window.__taken.push(event.defaultPrevented));""", controls)
        self.open_file(w.sample_directory("--entries", "30", "--empty", "5"))
        for control in controls:
            for key in (" ", Keys.ENTER):
                with self.subTest(control=control, key=repr(key)):
                    self.script("window.__taken = []; document.getElementById(arguments[0]).focus();", control)
                    ActionChains(self.driver).send_keys(key).perform()
                    w.wait(lambda: self.script("return window.__taken.length") > 0, "the key")
                    self.assertEqual(self.script("return window.__taken"), [True])
        self.assertEqual(self.script("return window.__clicks"), {control: 0 for control in controls})
        self.assertFalse(self.script("return document.getElementById('help').open"))
        self.assertIn("E(xit to DOS) ?", self.screen_text())

        # "Press any key" answered with Space while Open has the focus: the run goes on to its end.
        self.press("n")
        self.wait_for_screen("Do you want hardcopy output ?")
        self.script("document.getElementById('open').focus()")
        ActionChains(self.driver).send_keys("y").perform()
        self.wait_for_screen("Place printer at top of form")
        ActionChains(self.driver).send_keys(" ").perform()
        w.wait(self.run_ended, "the run to end")
        self.assertTrue(self.driver.find_element(By.ID, "save-listing").is_displayed())
        self.assertEqual(self.script("return window.__clicks"), {control: 0 for control in controls})
        # With no run, Enter is the focused button's again.
        self.script("document.getElementById('run-again').focus()")
        ActionChains(self.driver).send_keys(Keys.ENTER).perform()
        self.wait_for_screen("E(xit to DOS) ?")
        self.assertFalse(self.driver.find_element(By.ID, "run-again").is_displayed())

    def test_a_browser_without_sound_has_every_key(self):
        audio = {
            "an AudioContext that throws": "window.AudioContext = class { constructor() { throw new DOMException('no audio device', 'NotSupportedError'); } };",
            "no AudioContext at all": "delete window.AudioContext; window.AudioContext = undefined;",
            "an oscillator that throws": "AudioContext.prototype.createOscillator = function () { throw new DOMException('busy', 'InvalidStateError'); };",
        }
        original = w.sample_directory("--entries", "40", "--empty", "10")
        by_name, listing = w.linux_sort(original, "n")
        for what, script in audio.items():
            with self.subTest(what):
                cleanups = len(self._cleanups)
                self.add_start_script(script)
                self.open_page(self.page.as_uri())
                self.open_file(original)
                self.sort_on_page("n")
                self.assertEqual(self.saved("save-directory", "BRIXEL.FON"), by_name)
                self.assertEqual(self.saved("save-listing", "LISTING.PRN"), listing)
                while len(self._cleanups) > cleanups:
                    function, args, kwargs = self._cleanups.pop()
                    function(*args, **kwargs)

    def test_a_screen_reader_hears_each_new_prompt_and_every_control_is_named(self):
        log = self.driver.find_element(By.ID, "prompts")
        self.assertEqual(log.get_attribute("role"), "log")
        self.assertEqual(log.get_attribute("aria-live"), "polite")
        self.assertIsNone(self.driver.find_element(By.ID, "screen").get_attribute("aria-live"))
        self.open_file(w.sample_directory("--entries", "30", "--empty", "5"))
        self.press("n")
        self.wait_for_screen("Do you want hardcopy output ?")
        lines = w.wait(lambda: self.script(
            "return Array.from(document.querySelectorAll('#prompts p'), (p) => p.textContent)"), "the prompts")
        w.wait(lambda: self.script("return document.querySelector('#prompts').lastElementChild.textContent")
               == "Do you want hardcopy output ?", "the question in the live region")
        lines = self.script("return Array.from(document.querySelectorAll('#prompts p'), (p) => p.textContent)")
        self.assertTrue(lines[0].startswith("SELECT: Sort by N(ame) or by T(elephone number) or E(xit to DOS) ?"), lines)
        self.assertEqual(lines[-1], "Do you want hardcopy output ?")
        # Once for each prompt, not for each frame.
        self.assertLessEqual(len(lines), 3, lines)

        names = self.script("""
            return Array.from(document.querySelectorAll('button, a.button, input'), (control) => {
              const label = control.getAttribute('aria-label') || control.textContent.trim() ||
                            (control.labels && control.labels[0] && control.labels[0].textContent.trim()) ||
                            (control.getAttribute('aria-labelledby') && document.getElementById(control.getAttribute('aria-labelledby')).textContent);
              return [control.id || control.textContent, Boolean(label)];
            }).filter(([id, named]) => !named);""")
        self.assertEqual(names, [])
        # The focus shows where the keyboard is.
        self.script("document.getElementById('screen').focus()")
        ActionChains(self.driver).key_down(Keys.SHIFT).send_keys(Keys.TAB).key_up(Keys.SHIFT).perform()
        outline = self.script("const style = getComputedStyle(document.activeElement); "
                              "return [document.activeElement.id, style.outlineStyle, style.outlineWidth]")
        self.assertEqual(outline[1:], ["solid", "2px"], outline)


if __name__ == "__main__":
    unittest.main()
