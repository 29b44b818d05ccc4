#!/usr/bin/python3
"""Seals the built page's Content-Security-Policy: the policy's 'unsafe-inline' for scripts
and styles becomes the SHA-256 of each inline script and style the page holds, so that the
browser runs those and nothing else, even if text were ever slipped into the page.

    seal_page.py PAGE
"""

import base64
import hashlib
import re
import sys

path = sys.argv[1]
with open(path, encoding="utf-8") as page_file:
    page = page_file.read()


def hashes(tag):
    bodies = re.findall(r"<%s>(.*?)</%s>" % (tag, tag), page, flags=re.S)
    if not bodies:
        sys.exit("seal_page: no <%s> in %s" % (tag, path))
    return " ".join("'sha256-%s'" % base64.b64encode(hashlib.sha256(body.encode("utf-8")).digest()).decode()
                    for body in bodies)


policy = re.search(r'<meta http-equiv="Content-Security-Policy" content="([^"]*)">', page)
if not policy or policy.group(1).count("'unsafe-inline'") != 2:
    sys.exit("seal_page: %s has no policy to seal, or it is sealed already" % path)
sealed = policy.group(1)
sealed = sealed.replace("script-src 'unsafe-inline'", "script-src " + hashes("script"), 1)
sealed = sealed.replace("style-src 'unsafe-inline'", "style-src " + hashes("style"), 1)
if "'unsafe-inline'" in sealed:
    sys.exit("seal_page: the policy of %s is not in the expected form" % path)
page = page[: policy.start(1)] + sealed + page[policy.end(1):]
with open(path, "w", encoding="utf-8") as page_file:
    page_file.write(page)
