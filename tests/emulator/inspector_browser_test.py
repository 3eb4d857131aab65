#!/usr/bin/env python3
"""The emulator's inspector page in a real headless browser (Debian's chromium, chromium-driver
and python3-selenium, which scripts/setup installs).

The page opens from /_/?adminToken=TOKEN and takes the token out of the address; the quickstart
then creates objects through the library while the page is open: they appear, one's JSON opens
and equals what the emulator stores, the photo's thumbnail loads, the last requests show with
their secrets hidden, markup in stored values stays text, and the page runs without a console
error (a Content-Security-Policy violation would be one).

usage: inspector_browser_test.py EMULATOR QUICKSTART
"""
import json
import os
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
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    sys.exit("inspector_browser_test: python3-selenium is missing (run scripts/setup)")

EMULATOR = None
QUICKSTART = None
KEY = "inspector-test-key-0123456789"
ADMIN = "inspector-test-admin-token"
WAIT = 20  # seconds for anything to appear
LIMIT = 60  # seconds for a command or a page load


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
        cls.emulator = subprocess.Popen(
            [EMULATOR, "--port", "0", "--memory", "--api-key", KEY, "--admin-token", ADMIN],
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

    def api(self, endpoint, /, **query):
        request = urllib.request.Request(
            "%s/_/api/%s?%s" % (self.url, endpoint, urllib.parse.urlencode(query)),
            headers={"Authorization": "Bearer " + ADMIN})
        with urllib.request.urlopen(request, timeout=LIMIT) as reply:
            return json.load(reply)

    def service(self, method, endpoint, /, **query):
        query["st"] = KEY
        request = urllib.request.Request(
            "%s%s?%s" % (self.url, endpoint, urllib.parse.urlencode(query)), method=method)
        with urllib.request.urlopen(request, timeout=LIMIT) as reply:
            return json.load(reply)

    def name_button(self, name):
        for button in self.browser.find_elements(By.CSS_SELECTOR, "#names button"):
            if button.get_attribute("data-name") == name:
                return button
        return None

    def test_objects_appear_open_as_json_and_show_their_photo(self):
        b = self.browser
        b.get_log("browser")  # what earlier tests left
        b.get(self.url + "/_/?adminToken=" + ADMIN)
        self.wait_for(lambda: b.find_element(By.ID, "main").is_displayed(), "the page")
        # The token left the address bar and lives in the tab's storage only.
        self.assertNotIn(ADMIN, b.current_url)
        self.assertEqual(b.execute_script(
            "return sessionStorage.getItem('palvora-inspector-admin-token')"), ADMIN)
        self.wait_for(lambda: "updated" in b.find_element(By.ID, "status").text, "a first poll")
        self.assertEqual(b.find_elements(By.CSS_SELECTOR, "#names button"), [])

        # The library creates objects (with a photo), an account, a device and pushes.
        env = dict(os.environ, PALVORA_EMULATOR_URL=self.url, PALVORA_API_KEY=KEY,
                   HOME=self.dir.name, XDG_CACHE_HOME=self.dir.name + "/cache",
                   XDG_CONFIG_HOME=self.dir.name + "/config")
        result = subprocess.run([QUICKSTART], env=env, capture_output=True, text=True,
                                timeout=LIMIT, stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 0, result.stdout[-2000:] + result.stderr[-2000:])

        self.click(lambda: self.name_button("Book"), "the Book objects")
        site = self.api("apps")["apps"][0]["site"]
        listed = [item["path"] for item in self.api("objects", app=site, name="Book")["items"]]
        self.assertEqual(len(listed), 4)  # the quickstart keeps four books
        self.wait_for(lambda: b.execute_script(
            "return [...document.querySelectorAll('#objects tbody tr')].map(r => r.dataset.path)")
            == listed, "the Book rows, newest first")
        path = listed[0]
        self.click(lambda: b.find_element(By.CSS_SELECTOR, "#objects tbody tr"), "the first row")
        shown = self.wait_for(lambda: b.find_element(By.ID, "object-json").text, "the JSON")
        self.assertEqual(json.loads(shown), self.api("object", app=site, path=path)["data"])
        self.assertEqual(b.find_element(By.ID, "object-path").text, path)

        # The photo's thumbnail loads (a decoded image, not a broken one).
        self.wait_for(lambda: b.execute_script(
            "const i = document.querySelector('#photos img.thumb');"
            "return i !== null && i.complete && i.naturalWidth > 0;"), "a loaded thumbnail")
        src = b.find_element(By.CSS_SELECTOR, "#photos img.thumb").get_attribute("src")
        self.assertRegex(src, r"/cdn/photos/[0-9a-f]{32}/thumbnail$")

        # Accounts without password hashes, devices with groups, pushes, requests.
        self.wait_for(lambda: "ann@example.org" in b.find_element(By.ID, "accounts").text,
                      "the account")
        self.wait_for(lambda: "beta" in b.find_element(By.ID, "devices").text, "the device")
        self.wait_for(lambda: "Hello beta testers" in b.find_element(By.ID, "pushes").text,
                      "the pushes")
        requests = b.find_element(By.ID, "requests").text
        self.assertIn("/social/rest/content/createContent?st=***", requests)
        page = b.page_source
        self.assertNotIn(KEY, page)
        self.assertNotIn(ADMIN, page)
        self.assertNotIn("password_hash", page)

        # Markup in a stored value is shown as text, never run or parsed.
        token = self.service("GET", "/social/rest/content/createActionToken",
                             path="/lumivoldcontents", service="palvora-lumivold",
                             action="palvora-lumivold:create-lumivold")["entry"]["key"]
        markup = '<img id="injected" src="/x" onerror="document.title=\'owned\'">'
        self.service("POST", "/social/rest/content/createContent", contentActionToken=token,
                     path="/lumivoldcontents", contentName="markup",
                     contentType="palvora-lumivold:lumivold",
                     content=json.dumps({"palvora-lumivold:api-content-type": markup}))
        self.click(lambda: self.name_button(markup), "the object named with markup")
        self.wait_for(lambda: markup in b.find_element(By.ID, "objects-title").text, "its title")
        self.assertEqual(b.find_elements(By.ID, "injected"), [])
        self.assertNotEqual(b.title, "owned")

        errors = [entry for entry in b.get_log("browser") if entry["level"] == "SEVERE"]
        self.assertEqual(errors, [])

    def test_the_json_endpoints_need_the_token_and_are_bounded(self):
        def status(path, token=ADMIN):
            headers = {"Authorization": "Bearer " + token} if token else {}
            request = urllib.request.Request(self.url + path, headers=headers)
            try:
                with urllib.request.urlopen(request, timeout=LIMIT) as reply:
                    return reply.status
            except urllib.error.HTTPError as error:
                return error.code
        site = self.api("apps")["apps"][0]["site"]
        cases = [
            ("/_/api/apps", None, 401),
            ("/_/api/apps", "wrong", 401),
            ("/_/api/apps?adminToken=" + ADMIN, None, 200),
            ("/_/api/accounts?app=" + site + "&limit=201", ADMIN, 400),
            ("/_/api/accounts?app=" + site + "&offset=-1", ADMIN, 400),
            ("/_/api/requests?limit=0", ADMIN, 400),
            ("/_/api/photos?app=unknown", ADMIN, 404),
            ("/_/api/object?app=" + site + "&path=/nothing", ADMIN, 404),
            ("/_/?adminToken=wrong", None, 401),
            ("/_/", None, 200),  # the page itself holds no data
        ]
        for path, token, expected in cases:
            with self.subTest(path=path, token=token):
                self.assertEqual(status(path, token), expected)
        for account in self.api("accounts", app=site, limit=200)["items"]:
            self.assertEqual(sorted(account), ["active", "created", "email", "facebookId", "id",
                                               "name", "nickname", "surname", "twitterId"])

    def test_a_wrong_token_is_refused_and_asked_for_again(self):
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
    # Below ctest's limit, so that the test ends itself and stops what it started.
    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(240)
    unittest.main(argv=sys.argv[:1], verbosity=2)
