#!/usr/bin/env bash
# Makes the README's picture of the browser page from a real run of the built page:
#   doc/images/web.png  phonsort.html in headless Chromium, a sample directory opened and
#                       sorted by name, at the hardcopy question
# Usage: tools/make_web_picture.sh [WEB_BUILD [LINUX_BUILD]]   (defaults: build-web, build;
# run `make web` and `make` first: the Linux build makes the sample directory)
# The page's clock is set to a fixed date, so the picture only changes when the program
# or the page does. The sibling tools/make_pictures.sh makes the terminal's pictures.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
web_build=$(cd "${1:-$root/build-web}" && pwd)
linux_build=$(cd "${2:-$root/build}" && pwd)
page=$web_build/phonsort.html
sample_tool=$linux_build/make_sample_directory
for file in "$page" "$sample_tool"; do
    [[ -e $file ]] || { echo "make_web_picture: no $file; build first (make web, make)" >&2; exit 1; }
done

"$root/scripts/install-deps.sh" web

work=$(mktemp -d "${TMPDIR:-/tmp}/phonsort-web-picture.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$sample_tool" "$work/BRIXEL.FON"
mkdir -p "$root/doc/images"

/usr/bin/python3 - "$page" "$work" "$root/doc/images/web.png" <<'PY'
import os
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

page, work, picture = sys.argv[1:]
options = webdriver.ChromeOptions()
options.binary_location = "/usr/bin/chromium"
for argument in ["--headless=new", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--no-first-run", "--user-data-dir=" + os.path.join(work, "profile"),
                 "--window-size=1000,640", "--hide-scrollbars", "--force-device-scale-factor=1"]:
    options.add_argument(argument)
if os.geteuid() == 0:
    options.add_argument("--no-sandbox")
driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
try:
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": """
        (() => { const Real = Date, fixed = new Real(1984, 11, 7, 9, 0, 0).getTime(), start = Real.now();
          class FixedDate extends Real { constructor(...a) { if (a.length === 0) super(fixed + Real.now() - start); else super(...a); }
                                         static now() { return fixed + Real.now() - start; } }
          globalThis.Date = FixedDate; })();"""})
    driver.get("file://" + page)

    def wait_for(text):
        for _ in range(300):
            if text in driver.find_element(By.ID, "screen").get_attribute("textContent"):
                return
            time.sleep(0.1)
        raise SystemExit("make_web_picture: waited 30 s for " + repr(text))

    wait_for("E(xit to DOS) ?")
    driver.find_element(By.ID, "open").send_keys(os.path.join(work, "BRIXEL.FON"))
    ActionChains(driver).send_keys_to_element(driver.find_element(By.ID, "screen"), "n").perform()
    wait_for("Do you want hardcopy output ?")
    time.sleep(0.3)  # the beep's frame
    driver.save_screenshot(picture)
finally:
    driver.quit()
PY
echo "make_web_picture: wrote $root/doc/images/web.png"
