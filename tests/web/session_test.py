"""A long session in one tab: a thousand runs and a hundred thousand keys leave the program's
stack, its heap and the page's elements where they were."""

import unittest

import webpage as w

# The program's stack pointer, the bytes its heap holds in use, and the page's elements.
MEASURE = "return [stackSave(), Module._phonsort_heap_in_use(), document.getElementsByTagName('*').length]"
# Runs ended at the menu with E, each followed by Run again, from within the page.
RUNS_SCRIPT = """
const done = arguments[arguments.length - 1], runs = arguments[0];
const again = document.getElementById('run-again'), screen = document.getElementById('screen');
let ended = 0;
function step() {
  if (!again.hidden) {
    if (++ended === runs) { done(ended); return; }
    again.click();
  } else if (screen.textContent.includes('E(xit to DOS) ?')) {
    window.dispatchEvent(new KeyboardEvent('keydown', {key: 'e', code: 'KeyE', cancelable: true}));
  }
  setTimeout(step, 0);
}
step();
"""
# Keys at the menu, which the program shows and asks again for: in batches, each taken
# whole before the next.
KEYS_SCRIPT = """
const done = arguments[arguments.length - 1], total = arguments[0], batch = arguments[1];
let given = 0;
function step() {
  if (Module._phonsort_keys_pending() !== 0) { setTimeout(step, 1); return; }
  if (given === total) { done(given); return; }
  for (let i = 0; i < batch; ++i, ++given)
    window.dispatchEvent(new KeyboardEvent('keydown', {key: 'x', code: 'KeyX', cancelable: true}));
  setTimeout(step, 0);
}
step();
"""


class LongSessionTest(w.PageCase):
    def between_runs(self):
        """Measured with no run: the stack then is the page's own, whatever a run's wait was."""
        w.wait(self.run_ended, "the run to end")
        return self.script(MEASURE)

    def again(self):
        self.driver.find_element(w.By.ID, "run-again").click()
        self.wait_for_screen("E(xit to DOS) ?")

    def test_a_thousand_runs_and_a_hundred_thousand_keys_leave_stack_heap_and_page_as_they_were(self):
        self.driver.set_script_timeout(600)
        # One run first: what the program keeps for good (its static objects) is made then.
        self.assertEqual(self.driver.execute_async_script(RUNS_SCRIPT, 1), 1)
        before = self.between_runs()
        self.again()
        self.assertEqual(self.driver.execute_async_script(RUNS_SCRIPT, 1000), 1000)
        self.assertEqual(self.between_runs(), before, "stack, heap in use and elements after 1,000 runs")
        self.again()
        self.assertEqual(self.driver.execute_async_script(KEYS_SCRIPT, 100000, 1000), 100000)
        self.wait_for_screen("E(xit to DOS) ?")
        self.press("e")
        after_keys = self.between_runs()
        self.assertEqual(after_keys[0], before[0], "the stack after 100,000 keys")
        self.assertEqual(after_keys[2], before[2], "the elements after 100,000 keys")
        # The key queue's blocks are given back as it empties; some may stay for the next keys.
        self.assertLess(after_keys[1] - before[1], 64 * 1024, "the heap in use after 100,000 keys")

        # And the program still sorts, as at the start.
        original = w.sample_directory("--entries", "50", "--empty", "10")
        self.open_file(original)
        self.sort_on_page("n")
        self.assertEqual(self.saved("save-directory", "BRIXEL.FON"), w.linux_sort(original, "n")[0])
        self.assertEqual(self.between_runs()[0], before[0])


if __name__ == "__main__":
    unittest.main()
