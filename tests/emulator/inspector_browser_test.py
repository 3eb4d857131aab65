#!/usr/bin/env python3
"""The emulator's inspector page in a real headless browser (Debian's chromium, chromium-driver
and python3-selenium, which scripts/setup installs).

The page opens from /_/?adminToken=TOKEN and takes the token out of the address; the quickstart
then creates objects through the library while the page is open: they appear with their first
fields as columns and their owner's e-mail, one's JSON opens and equals what the emulator
stores, the photo's thumbnail loads, the last requests read like a log (method, status and
milliseconds on one line, targets decoded, secrets hidden, the page's own requests left out,
filters for errors and paths), markup in stored values stays text, and the page runs without a
console error (a Content-Security-Policy violation would be one). The actions (delete an
object, a test user's token, arm and clear a fault, reset an application) each show their
effect. At 1400 and 800 pixels wide no table cell is narrower than its words and the JSON
pane stays in view while the table scrolls; screenshots of every tab at both widths are
written to SCREENSHOTS (default: ./inspector-screenshots).

usage: inspector_browser_test.py EMULATOR QUICKSTART [SCREENSHOTS]
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    sys.exit("inspector_browser_test: python3-selenium is missing (run scripts/setup)")

EMULATOR = None
QUICKSTART = None
SCREENSHOTS = None
KEY = "inspector-test-key-0123456789"
KEY2 = "inspector-second-key-9876543210"  # the application the actions change
ADMIN = "inspector-test-admin-token"
WAIT = 20  # seconds for anything to appear
LIMIT = 60  # seconds for a command or a page load
WIDTHS = (1400, 800)
TABS = ("objects", "accounts", "devices", "pushes", "photos", "requests", "actions")

# The cells of the visible tables that a person would see cut: a cell whose content overflows
# it, or a word of at most 24 characters broken over two lines ("GE/T", "2/0/0"). Longer runs
# (paths, ids, tokens) may wrap.
BROKEN_CELLS = r"""
const broken = [];
for (const cell of document.querySelectorAll('table th, table td')) {
  if (cell.offsetParent === null) continue;
  const label = cell.closest('table').id + ': ' + JSON.stringify(cell.textContent.slice(0, 60));
  if (cell.scrollWidth > cell.clientWidth + 1) broken.push(label + ' overflows its cell');
  const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (const match of node.data.matchAll(/\S+/g)) {
      if (match[0].length > 24) continue;
      const range = document.createRange();
      range.setStart(node, match.index);
      range.setEnd(node, match.index + match[0].length);
      const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
      if (lines.size > 1) broken.push(label + ' breaks ' + JSON.stringify(match[0]));
    }
  }
}
return broken;
"""

# Whether an element is wholly inside the window (and not covered at its centre).
IN_VIEW = r"""
const e = arguments[0];
const r = e.getBoundingClientRect();
if (r.width === 0 || r.height === 0) return 'not shown';
if (r.top < 0 || r.bottom > window.innerHeight + 1 || r.left < 0 ||
    r.right > window.innerWidth + 1) {
  return 'outside the window: ' + JSON.stringify([r.top, r.bottom, window.innerHeight]);
}
const top = document.elementFromPoint(r.left + r.width / 2, r.top + Math.min(r.height / 2, 20));
return e.contains(top) ? '' : 'covered by ' + (top ? top.tagName + '#' + top.id : 'nothing');
"""


def find_program(*names):
    for name in names:
        path = shutil.which(name) or (os.path.exists("/usr/bin/" + name) and "/usr/bin/" + name)
        if path:
            return path
    return None


class InspectorInBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        os.makedirs(SCREENSHOTS, exist_ok=True)
        cls.emulator = subprocess.Popen(
            [EMULATOR, "--port", "0", "--memory", "--api-key", KEY, "--api-key", KEY2,
             "--admin-token", ADMIN],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        cls.url = None
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline:
            line = cls.emulator.stdout.readline()
            if not line:
                break
            if line.startswith("listening on "):
                cls.url = line[len("listening on "):].strip()
                break
        if not cls.url:
            cls.tearDownClass()
            raise RuntimeError("the emulator did not start")

        chromium = find_program("chromium", "chromium-browser", "google-chrome")
        driver = find_program("chromedriver")
        if not chromium or not driver:
            cls.tearDownClass()
            raise RuntimeError("chromium and chromedriver are needed: run scripts/setup "
                               "(Debian packages chromium and chromium-driver)")
        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for argument in ("--headless=new", "--disable-gpu", "--disable-dev-shm-usage",
                         "--no-first-run", "--disable-extensions", "--window-size=1400,1000",
                         "--hide-scrollbars", "--force-device-scale-factor=1",
                         "--user-data-dir=" + os.path.join(cls.dir.name, "profile")):
            options.add_argument(argument)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # chromium's sandbox refuses to run as root
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        cls.browser = webdriver.Chrome(service=Service(driver), options=options)
        cls.browser.set_page_load_timeout(LIMIT)
        cls.browser.set_script_timeout(LIMIT)

    @classmethod
    def tearDownClass(cls):
        browser = getattr(cls, "browser", None)
        if browser:
            browser.quit()
        cls.emulator.terminate()
        try:
            cls.emulator.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            cls.emulator.kill()
        cls.emulator.stdout.close()
        cls.dir.cleanup()

    # --- helpers ------------------------------------------------------------------------------

    def wait_for(self, condition, what):
        # The page redraws a list when its data changes: an element found a moment ago may be
        # gone, so the condition is tried again.
        return WebDriverWait(self.browser, WAIT, poll_frequency=0.1,
                             ignored_exceptions=[StaleElementReferenceException]).until(
            lambda _: condition(), message="timed out waiting for " + what)

    def click(self, find, what):
        def attempt():
            element = find()
            if not element:
                return False
            element.click()
            return True
        self.wait_for(attempt, what)

    def api(self, endpoint, /, method="GET", **query):
        request = urllib.request.Request(
            "%s/_/api/%s?%s" % (self.url, endpoint, urllib.parse.urlencode(query)),
            headers={"Authorization": "Bearer " + ADMIN}, method=method)
        with urllib.request.urlopen(request, timeout=LIMIT) as reply:
            return json.load(reply)

    def status(self, path, token=ADMIN, method="GET"):
        headers = {"Authorization": "Bearer " + token} if token else {}
        request = urllib.request.Request(self.url + path, headers=headers, method=method)
        try:
            with urllib.request.urlopen(request, timeout=LIMIT) as reply:
                return reply.status
        except urllib.error.HTTPError as error:
            return error.code

    def service(self, method, endpoint, /, key=KEY, **query):
        query.setdefault("st", key)
        request = urllib.request.Request(
            "%s%s?%s" % (self.url, endpoint,
                         urllib.parse.urlencode(query, quote_via=urllib.parse.quote)),
            method=method)
        with urllib.request.urlopen(request, timeout=LIMIT) as reply:
            return json.load(reply)

    def create(self, name, fields, key=KEY):
        """Creates a content object named `name` with `fields`; returns its path."""
        token = self.service("GET", "/social/rest/content/createActionToken", key=key,
                             path="/lumivoldcontents", service="palvora-lumivold",
                             action="palvora-lumivold:create-lumivold")["entry"]["key"]
        data = {"palvora-lumivold:api-content-type": name}
        data.update(fields)
        type(self).created = getattr(type(self), "created", 0) + 1
        reply = self.service("POST", "/social/rest/content/createContent", key=key,
                             contentActionToken=token, path="/lumivoldcontents",
                             contentName="made-%d" % self.created,
                             contentType="palvora-lumivold:lumivold", content=json.dumps(data))
        return reply["entry"]["content"]["path"]

    def site(self, index=0):
        return self.api("apps")["apps"][index]["site"]

    def open_page(self, width=1400):
        b = self.browser
        b.set_window_size(width, 1000)
        b.get(self.url + "/_/?adminToken=" + ADMIN)
        self.wait_for(lambda: b.find_element(By.ID, "main").is_displayed(), "the page")
        self.wait_for(lambda: "updated" in b.find_element(By.ID, "status").text, "a first poll")

    def tab(self, name):
        b = self.browser
        self.click(lambda: b.find_element(By.CSS_SELECTOR, '#tabs a[data-tab="%s"]' % name),
                   "the %s tab" % name)
        self.wait_for(lambda: b.find_element(By.ID, "tab-" + name).is_displayed(),
                      "the %s tab to show" % name)

    def choose_app(self, index):
        b = self.browser
        site = self.site(index)
        self.wait_for(lambda: len(b.find_elements(By.CSS_SELECTOR, "#app option")) > index,
                      "the applications")
        Select(b.find_element(By.ID, "app")).select_by_value(site)
        return site

    def name_button(self, name):
        for button in self.browser.find_elements(By.CSS_SELECTOR, "#names button"):
            if button.get_attribute("data-name") == name:
                return button
        return None

    def rows(self, table):
        return self.browser.execute_script(
            "return [...document.querySelectorAll('#%s tbody tr')].map("
            "r => [...r.cells].map(c => c.textContent))" % table)

    def shown_paths(self):
        return self.browser.execute_script(
            "return [...document.querySelectorAll('#objects tbody tr')].map(r => r.dataset.path)")

    def screenshot(self, name):
        path = os.path.join(SCREENSHOTS, name + ".png")
        self.browser.save_screenshot(path)
        return path

    def run_quickstart(self):
        if getattr(type(self), "quickstart_ran", False):
            return
        env = dict(os.environ, PALVORA_EMULATOR_URL=self.url, PALVORA_API_KEY=KEY,
                   HOME=self.dir.name, XDG_CACHE_HOME=self.dir.name + "/cache",
                   XDG_CONFIG_HOME=self.dir.name + "/config")
        result = subprocess.run([QUICKSTART], env=env, capture_output=True, text=True,
                                timeout=LIMIT, stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 0, result.stdout[-2000:] + result.stderr[-2000:])
        type(self).quickstart_ran = True

    # --- tests --------------------------------------------------------------------------------

    def test_a_objects_appear_open_as_json_and_show_their_photo(self):
        b = self.browser
        b.get_log("browser")  # what earlier tests left
        b.set_window_size(1400, 1000)
        b.get(self.url + "/_/?adminToken=" + ADMIN)
        self.wait_for(lambda: b.find_element(By.ID, "main").is_displayed(), "the page")
        # The token left the address bar and lives in the tab's storage only.
        self.assertNotIn(ADMIN, b.current_url)
        self.assertEqual(b.execute_script(
            "return sessionStorage.getItem('palvora-inspector-admin-token')"), ADMIN)
        self.wait_for(lambda: "updated" in b.find_element(By.ID, "status").text, "a first poll")
        self.assertEqual(b.find_elements(By.CSS_SELECTOR, "#names button"), [])
        # Applications by name, never by the site hash alone.
        self.assertEqual([o.text for o in b.find_elements(By.CSS_SELECTOR, "#app option")],
                         ["application 1 (key insp...)", "application 2 (key insp...)"])

        # The library creates objects (with a photo), an account, a device and pushes.
        self.run_quickstart()

        self.click(lambda: self.name_button("Book"), "the Book objects")
        site = self.site()
        listed = self.api("objects", app=site, name="Book")["items"]
        self.assertEqual(len(listed), 4)  # the quickstart keeps four books
        self.wait_for(lambda: self.shown_paths() == [item["path"] for item in listed],
                      "the Book rows, newest first")
        # The first fields are columns, the owner is named by e-mail (or as the application).
        headings = [th.text for th in b.find_elements(By.CSS_SELECTOR, "#objects thead th")]
        first = [field["name"] for field in listed[0]["fields"]]
        self.assertTrue(first, listed[0])
        self.assertEqual(headings[0], "object")
        self.assertEqual(headings[-2:], ["owner", "updated"])
        self.assertEqual(headings[1:1 + len(first)], first[:4])
        cells = self.rows("objects")[0]
        self.assertEqual(cells[1], listed[0]["fields"][0]["value"])
        self.assertIn(cells[-2], ("application", "ann@example.org"))
        for row in self.rows("objects"):
            self.assertNotRegex(row[-2], r"^[0-9a-f]{16,}$", "an owner shown as a hash")

        # The search box keeps the objects whose JSON holds the text.
        title = self.api("object", app=site, path=listed[-1]["path"])["data"]["title"]
        search = b.find_element(By.ID, "object-search")
        search.send_keys(title)
        self.wait_for(lambda: self.shown_paths() == [listed[-1]["path"]], "the one match")
        search.clear()
        search.send_keys("no such text anywhere")
        self.wait_for(lambda: self.shown_paths() == [], "no match")
        self.assertIn("No object holds", b.find_element(By.ID, "objects-empty").text)
        search.clear()
        b.execute_script("arguments[0].dispatchEvent(new Event('input'))", search)
        self.wait_for(lambda: len(self.shown_paths()) == 4, "every Book again")

        path = listed[0]["path"]
        self.click(lambda: b.find_element(By.CSS_SELECTOR, "#objects tbody tr"), "the first row")
        shown = self.wait_for(lambda: b.find_element(By.ID, "object-json").text, "the JSON")
        self.assertEqual(json.loads(shown), self.api("object", app=site, path=path)["data"])
        self.assertEqual(b.find_element(By.ID, "object-path").text, path)

        # The photo's thumbnail loads (a decoded image, not a broken one), read through the
        # inspector's own address.
        self.tab("photos")
        self.wait_for(lambda: b.execute_script(
            "const i = document.querySelector('#photos img.thumb');"
            "return i !== null && i.complete && i.naturalWidth > 0;"), "a loaded thumbnail")
        src = b.find_element(By.CSS_SELECTOR, "#photos img.thumb").get_attribute("src")
        self.assertRegex(src, r"/_/photo\?id=[0-9a-f]{32}&size=thumbnail$")
        self.assertLessEqual(b.execute_script(
            "return document.querySelector('#photos img.thumb').naturalWidth"), 100)

        # Accounts without password hashes, devices with groups, pushes.
        self.tab("accounts")
        self.wait_for(lambda: "ann@example.org" in b.find_element(By.ID, "accounts").text,
                      "the account")
        self.tab("devices")
        self.wait_for(lambda: "beta" in b.find_element(By.ID, "devices").text, "the device")
        self.tab("pushes")
        self.wait_for(lambda: "Hello beta testers" in b.find_element(By.ID, "pushes").text,
                      "the pushes")
        page = b.page_source
        self.assertNotIn(KEY, page)
        self.assertNotIn(ADMIN, page)
        self.assertNotIn("password_hash", page)

        # Markup in a stored value is shown as text, never run or parsed.
        self.tab("objects")
        markup = '<img id="injected" src="/x" onerror="document.title=\'owned\'">'
        self.create(markup, {"note": markup})
        self.click(lambda: self.name_button(markup), "the object named with markup")
        self.wait_for(lambda: markup in b.find_element(By.ID, "objects-title").text, "its title")
        self.wait_for(lambda: markup in b.find_element(By.ID, "objects").text, "its field")
        self.assertEqual(b.find_elements(By.ID, "injected"), [])
        self.assertNotEqual(b.title, "owned")

        errors = [entry for entry in b.get_log("browser") if entry["level"] == "SEVERE"]
        self.assertEqual(errors, [])

    def test_b_requests_read_like_a_log(self):
        b = self.browser
        self.run_quickstart()
        self.open_page()
        # A target with escapes and a secret (no such object: 404); one refused request.
        self.assertEqual(self.status("/social/rest/content/get?st=%s&path=/lumivoldcontents/0"
                                     "&note=%s" % (KEY, urllib.parse.quote("café au lait")),
                                     None), 404)
        self.assertEqual(self.status("/social/rest/content/get?st=wrong-token&path=/x", None), 401)
        self.tab("requests")
        # Photos the page shows stay out of the list (as do its /_/ requests).
        photos_before = [r for r in self.api("requests")["items"] if "/cdn/photos/" in r["target"]]
        self.tab("photos")
        self.wait_for(lambda: b.execute_script(
            "const i = document.querySelector('#photos img.thumb');"
            "return i !== null && i.complete && i.naturalWidth > 0;"), "a loaded thumbnail")
        self.tab("requests")
        self.wait_for(lambda: "wrong" not in b.find_element(By.ID, "requests").text
                      and "note=café au lait" in b.find_element(By.ID, "requests").text,
                      "the decoded target")
        targets = [r["target"] for r in self.api("requests")["items"]]
        self.assertFalse([t for t in targets if t.startswith("/_/")])
        self.assertEqual(
            [r for r in self.api("requests")["items"] if "/cdn/photos/" in r["target"]],
            photos_before)

        rows = self.rows("requests")
        decoded = [row for row in rows if "café au lait" in row[2]]
        self.assertEqual(len(decoded), 1, rows[:5])
        self.assertIn("st=***", decoded[0][2])
        # Method, status and milliseconds on one line.
        self.assertRegex(decoded[0][1], r"^GET\s+404\s+\d+(\.\d+)? ms$")
        line = b.execute_script(
            "const c = [...document.querySelectorAll('#requests td.request')]"
            ".find(c => c.textContent.includes('401'));"
            "return [c.getClientRects().length, c.getBoundingClientRect().height,"
            " parseFloat(getComputedStyle(c).lineHeight)]")
        self.assertLess(line[1], 2 * line[2], "the method, status and time wrap")
        self.assertNotIn("wrong-token", b.page_source)

        # Errors only; a path filter.
        b.find_element(By.ID, "errors-only").click()
        self.wait_for(lambda: self.rows("requests") and all(
            re.match(r"^\S+\s+(---|[45]\d\d)\s", row[1]) for row in self.rows("requests")),
            "only the errors")
        self.assertIn("of", b.find_element(By.ID, "requests-shown").text)
        b.find_element(By.ID, "errors-only").click()
        b.find_element(By.ID, "request-path").send_keys("createActionToken")
        self.wait_for(lambda: self.rows("requests") and all(
            "/social/rest/content/createActionToken" in row[2] for row in self.rows("requests")),
            "only createActionToken")
        b.find_element(By.ID, "request-path").clear()
        b.execute_script("arguments[0].dispatchEvent(new Event('input'))",
                         b.find_element(By.ID, "request-path"))

    def test_c_what_a_person_sees_at_each_width(self):
        b = self.browser
        self.run_quickstart()
        # Enough rows that the table is taller than the window.
        for i in range(60):
            self.create("Shelf", {"title": "Shelf %02d" % i, "room": "hall", "rows": i % 7})
        for width in WIDTHS:
            with self.subTest(width=width):
                self.open_page(width)
                self.click(lambda: self.name_button("Book"), "the Book objects")
                self.wait_for(lambda: len(self.shown_paths()) == 4, "the Book rows")
                self.click(lambda: b.find_element(By.CSS_SELECTOR, "#objects tbody tr"),
                           "the first row")
                self.wait_for(lambda: b.find_element(By.ID, "object-json").text, "the JSON")
                for tab in TABS:
                    self.tab(tab)
                    if tab == "photos":
                        self.wait_for(lambda: b.execute_script(
                            "const i = document.querySelector('#photos img.thumb');"
                            "return i !== null && i.complete && i.naturalWidth > 0;"),
                            "a loaded thumbnail")
                    elif tab in ("accounts", "devices", "pushes", "requests"):
                        self.wait_for(lambda: self.rows(tab), "the %s rows" % tab)
                    b.execute_script("window.scrollTo(0, 0)")
                    self.screenshot("inspector-%d-%s" % (width, tab))
                    self.assertEqual(b.execute_script(BROKEN_CELLS), [], "%s at %d" % (tab, width))
                    # The page never scrolls sideways.
                    self.assertLessEqual(b.execute_script(
                        "return document.documentElement.scrollWidth"),
                        b.execute_script("return window.innerWidth"))

                # The JSON pane stays in view while a long table scrolls.
                self.tab("objects")
                self.click(lambda: self.name_button("Shelf"), "the Shelf objects")
                self.wait_for(lambda: len(self.shown_paths()) == 50, "a page of Shelf rows")
                self.assertEqual(b.execute_script(BROKEN_CELLS), [])
                self.click(lambda: b.find_element(By.CSS_SELECTOR, "#objects tbody tr"),
                           "the first Shelf")
                self.wait_for(lambda: "Shelf 59" in b.find_element(By.ID, "object-json").text,
                              "its JSON")
                pane = b.find_element(By.ID, "json-pane")
                self.assertGreater(b.execute_script(
                    "return document.documentElement.scrollHeight - window.innerHeight"), 400)
                for where in ("document.documentElement.scrollHeight / 2",
                              "document.documentElement.scrollHeight"):
                    b.execute_script("window.scrollTo(0, %s)" % where)
                    self.wait_for(lambda: b.execute_script("return window.scrollY") > 0,
                                  "the scroll")
                    self.assertEqual(b.execute_script(IN_VIEW, b.find_element(By.ID, "object-path")),
                                     "", "the JSON pane's title at %d" % width)
                    self.assertEqual(b.execute_script(IN_VIEW, b.find_element(By.ID, "object-json")
                                                      .find_element(By.XPATH, "..")), "")
                    self.assertTrue(pane.find_element(By.ID, "object-json").is_displayed())
                    # So do the column headings.
                    self.assertEqual(b.execute_script(
                        IN_VIEW, b.find_element(By.CSS_SELECTOR, "#objects thead th")), "",
                        "the headings at %d" % width)
                self.screenshot("inspector-%d-objects-scrolled" % width)

    def test_d_actions_show_their_effect(self):
        b = self.browser
        self.open_page()
        site = self.choose_app(1)
        paths = [self.create("Note", {"text": "note %d" % i, "done": False}, key=KEY2)
                 for i in range(3)]
        self.click(lambda: self.name_button("Note"), "the Note objects")
        self.wait_for(lambda: len(self.shown_paths()) == 3, "three notes")

        # Delete an object: two clicks, then its row is gone (and so is the object).
        victim = self.shown_paths()[0]
        self.click(lambda: b.find_element(By.CSS_SELECTOR, "#objects tbody tr"), "the first note")
        self.wait_for(lambda: b.find_element(By.ID, "object-path").text == victim, "its JSON")
        delete = b.find_element(By.ID, "delete-object")
        delete.click()
        self.assertIn("click again", delete.text)
        self.assertEqual(len(self.api("objects", app=site, name="Note")["items"]), 3)
        delete.click()
        self.wait_for(lambda: victim not in self.shown_paths() and len(self.shown_paths()) == 2,
                      "the row gone")
        self.assertIn("Deleted " + victim, b.find_element(By.ID, "object-meta").text)
        self.assertEqual(self.status("/_/api/object?app=%s&path=%s" % (site, victim)), 404)
        self.assertEqual(sorted(self.shown_paths()), sorted(p for p in paths if p != victim))

        # A test user's token, shown and accepted by the service.
        self.tab("actions")
        b.find_element(By.ID, "user-id").send_keys("tester-1")
        b.find_element(By.CSS_SELECTOR, "#user-form button").click()
        self.wait_for(lambda: "tester-1" in b.find_element(By.ID, "user-token").text, "the token")
        token = b.find_elements(By.CSS_SELECTOR, "#user-token dd")[1].text
        self.assertTrue(token)
        mine = self.create("Owned", {"by": "tester"}, key=token)
        self.assertTrue(mine)

        # Arm a fault: listed; the next request fails with it and the list counts down.
        b.find_element(By.ID, "fault-path").send_keys("/social/rest/content/get")
        Select(b.find_element(By.ID, "fault-mode")).select_by_value("busy")
        count = b.find_element(By.ID, "fault-count")
        count.clear()
        count.send_keys("2")
        b.find_element(By.CSS_SELECTOR, "#fault-form button").click()
        self.wait_for(lambda: self.rows("faults") == [["/social/rest/content/get", "busy", "2"]],
                      "the armed fault")
        self.assertIn("armed", b.find_element(By.ID, "action-result").text)
        self.screenshot("inspector-1400-actions-done")
        self.assertEqual(self.status("/social/rest/content/get?st=%s&path=%s" % (KEY2, paths[1]),
                                     None), 429)
        self.wait_for(lambda: self.rows("faults") == [["/social/rest/content/get", "busy", "1"]],
                      "one left")
        self.click(lambda: b.find_element(By.ID, "clear-faults"), "clear")
        self.wait_for(lambda: b.find_element(By.ID, "faults-empty").is_displayed(), "no fault")
        self.assertEqual(self.api("faults")["faults"], [])
        self.assertEqual(self.status("/social/rest/content/get?st=%s&path=%s" % (KEY2, paths[1]),
                                     None), 200)

        # Reset the application: its counts fall to 0 and its objects are gone; the first
        # application keeps its data.
        before = self.api("apps")["apps"][0]["objects"]
        self.assertIn("application 2", b.find_element(By.ID, "reset-name").text)
        reset = b.find_element(By.ID, "reset-app")
        reset.click()
        reset.click()
        self.wait_for(lambda: "reset application 2" in b.find_element(By.ID, "action-result").text,
                      "the reset")
        self.wait_for(lambda: b.find_element(By.CSS_SELECTOR, '[data-count="objects"]').text == "0",
                      "no objects counted")
        self.tab("objects")
        self.wait_for(lambda: b.find_elements(By.CSS_SELECTOR, "#names button") == [], "no names")
        self.assertEqual(self.api("apps")["apps"][1]["objects"], 0)
        self.assertEqual(self.api("apps")["apps"][0]["objects"], before)
        errors = [entry for entry in b.get_log("browser") if entry["level"] == "SEVERE"]
        self.assertEqual(errors, [])

    def test_e_the_json_endpoints_need_the_token_and_are_bounded(self):
        site = self.site()
        cases = [
            ("GET", "/_/api/apps", None, 401),
            ("GET", "/_/api/apps", "wrong", 401),
            ("GET", "/_/api/apps?adminToken=" + ADMIN, None, 200),
            ("GET", "/_/api/accounts?app=" + site + "&limit=201", ADMIN, 400),
            ("GET", "/_/api/accounts?app=" + site + "&offset=-1", ADMIN, 400),
            ("GET", "/_/api/requests?limit=0", ADMIN, 400),
            ("GET", "/_/api/photos?app=unknown", ADMIN, 404),
            ("GET", "/_/api/object?app=" + site + "&path=/nothing", ADMIN, 404),
            ("GET", "/_/api/objects?app=" + site + "&name=Book&q=" + "x" * 201, ADMIN, 400),
            ("GET", "/_/photo?id=" + "0" * 32, None, 404),
            ("GET", "/_/photo?id=" + "0" * 32 + "&size=large", None, 400),
            ("GET", "/_/?adminToken=wrong", None, 401),
            ("GET", "/_/", None, 200),  # the page itself holds no data
            # Actions: POST only, always with the admin token, for a known application.
            ("POST", "/_/api/reset?app=" + site, None, 401),
            ("POST", "/_/api/reset?app=" + site, "wrong", 401),
            ("POST", "/_/api/delete?app=" + site + "&path=/lumivoldcontents/1", None, 401),
            ("POST", "/_/api/users?app=" + site, None, 401),
            ("POST", "/_/api/faults?app=" + site + "&path=/x&mode=drop", None, 401),
            ("POST", "/_/api/faults/clear?app=" + site, None, 401),
            ("GET", "/_/api/reset?app=" + site, ADMIN, 404),
            ("POST", "/_/api/reset?app=unknown", ADMIN, 404),
            ("POST", "/_/api/delete?app=" + site + "&path=/nothing", ADMIN, 404),
            ("POST", "/_/api/users?app=" + site + "&userId=bad%20id", ADMIN, 400),
            ("POST", "/_/api/faults?app=" + site + "&path=/x&mode=melt", ADMIN, 400),
        ]
        for method, path, token, expected in cases:
            with self.subTest(method=method, path=path, token=token):
                self.assertEqual(self.status(path, token, method), expected)
        for account in self.api("accounts", app=site, limit=200)["items"]:
            self.assertEqual(sorted(account), ["active", "created", "email", "facebookId", "id",
                                               "name", "nickname", "surname", "twitterId"])

    def test_f_a_wrong_token_is_refused_and_asked_for_again(self):
        b = self.browser
        b.get(self.url + "/_/")
        b.execute_script("sessionStorage.clear()")
        b.get(self.url + "/_/")
        self.wait_for(lambda: b.find_element(By.ID, "signin").is_displayed(), "the token form")
        b.find_element(By.ID, "token-input").send_keys("not-the-token")
        b.find_element(By.CSS_SELECTOR, "#signin-form button").click()
        self.wait_for(lambda: "admin token" in b.find_element(By.ID, "signin-error").text,
                      "the refusal")
        self.assertFalse(b.find_element(By.ID, "main").is_displayed())
        b.find_element(By.ID, "token-input").send_keys(ADMIN)
        b.find_element(By.CSS_SELECTOR, "#signin-form button").click()
        self.wait_for(lambda: b.find_element(By.ID, "main").is_displayed(), "the page")


def out_of_time(signum, frame):
    raise TimeoutError("the test ran out of time")


if __name__ == "__main__":
    EMULATOR, QUICKSTART = sys.argv[1], sys.argv[2]
    SCREENSHOTS = sys.argv[3] if len(sys.argv) > 3 else os.path.join(os.getcwd(),
                                                                     "inspector-screenshots")
    # Below ctest's limit, so that the test ends itself and stops what it started.
    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(270)
    unittest.main(argv=sys.argv[:1], verbosity=2)
