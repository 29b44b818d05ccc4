#!/usr/bin/python3
"""The browser page end to end: in headless Chromium driven by its own driver, and the
byte-for-byte cases in Firefox ESR (through its WebDriver BiDi) and in WebKitGTK too. What
the page shows and keeps, and the files it gives back, byte for byte those of the Linux
program run on the same input in a real terminal (tmux), both dated alike.

    e2e.py WEB_BUILD LINUX_BUILD [-k PATTERN] [--topic TOPIC]

unittest's own report is indented; at the end every case is named on a line of its own,
"test_NAME (CLASS) ... ok|FAIL|ERROR|skipped 'WHY'", a case that never ran (its browser
did not start, the run was stopped) as FAIL; then "web end-to-end: N passed, N failed".
"""

import argparse
import pathlib
import signal
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import webpage  # noqa: E402

TOPICS = ["faithful_test", "keys_test", "session_test", "screen_test", "files_test", "other_browsers_test"]


class Recorder(unittest.TextTestResult):
    """Each case's outcome by its id; a case with a failed subtest has failed."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.outcomes = {}

    def addSuccess(self, test):
        super().addSuccess(test)
        self.outcomes.setdefault(test.id(), "ok")

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self.outcomes[test.id()] = "FAIL"

    def addError(self, test, err):
        super().addError(test, err)
        self.outcomes[test.id()] = "ERROR"

    def addSkip(self, test, reason):
        super().addSkip(test, reason)
        self.outcomes[test.id()] = "skipped %r" % reason

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        if err is not None:
            self.outcomes[test.id()] = "FAIL"


class Indented:
    def __init__(self, stream):
        self.stream = stream
        self.at_start = True

    def write(self, text):
        for piece in text.splitlines(keepends=True):
            if self.at_start:
                self.stream.write("  ")
            self.stream.write(piece)
            self.at_start = piece.endswith("\n")

    def flush(self):
        self.stream.flush()


def cases_of(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from cases_of(item)
        else:
            yield item


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("web_build")
    parser.add_argument("linux_build")
    parser.add_argument("-k", dest="patterns", action="append", default=[], help="only the cases whose names hold this")
    parser.add_argument("--topic", dest="topics", action="append", choices=TOPICS, help="only this topic's cases")
    arguments = parser.parse_args()
    webpage.configure(arguments.web_build, arguments.linux_build)

    loader = unittest.TestLoader()
    if arguments.patterns:
        loader.testNamePatterns = ["*%s*" % pattern for pattern in arguments.patterns]
    suite = unittest.TestSuite(loader.loadTestsFromName(topic) for topic in arguments.topics or TOPICS)
    every = [(case.id(), case._testMethodName, type(case).__module__ + "." + type(case).__name__)
             for case in cases_of(suite) if hasattr(case, "_testMethodName")]

    # A stopped run still names every case.
    def stopped(signum, frame):
        raise KeyboardInterrupt("signal %d" % signum)
    signal.signal(signal.SIGTERM, stopped)
    result = None
    try:
        runner = unittest.TextTestRunner(stream=Indented(sys.stdout), verbosity=2, resultclass=Recorder)
        result = runner.run(suite)
    except KeyboardInterrupt as stop:
        print("e2e.py: stopped (%s)" % stop)
    finally:
        outcomes = result.outcomes if result else {}
        passed = failed = skipped = 0
        print("\nEvery case of the browser page:")
        for case_id, name, where in every:
            outcome = outcomes.get(case_id, "FAIL")
            if outcome == "ok":
                passed += 1
            elif outcome.startswith("skipped"):
                skipped += 1
            else:
                failed += 1
            print("%s (%s) ... %s" % (name, where, outcome))
            if case_id not in outcomes:
                print("  %s never ran, and counts as failed" % name)
        print("web end-to-end: %d passed, %d failed" % (passed, failed) + (", %d skipped" % skipped if skipped else ""))
        sys.stdout.flush()
    return 0 if failed == 0 and result is not None else 1


if __name__ == "__main__":
    sys.exit(main())
