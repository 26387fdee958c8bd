"""Drives one launcher page in headless Chromium as a user would: through its controls and the texts
it shows."""

import os
import re
import shutil
import time

from selenium import webdriver
from selenium.common.exceptions import (ElementClickInterceptedException, ElementNotInteractableException,
                                        StaleElementReferenceException, WebDriverException)
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from product_rig import Child, RigError, say, wait_for

ID_TEXT = re.compile(r"^\d{3}-\d{3}-\d{3}$")


def chromium_binary():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    raise RigError("no Chromium found")


# chromedriver picks its own free port and names it: a port chosen here and released could be taken
# by another process before chromedriver binds it.
DRIVER_PORT = re.compile(r"was started successfully on port (\d+)")
PORT_TAKEN = re.compile(r"port not available")


class PageDriver:
    """One browser on one launcher's page. `netns` (a product_rig.Netns) runs the browser in
    namespace B, where that launcher's loopback is."""

    def __init__(self, rig, label, url, netns=None):
        self.rig = rig
        self.label = label
        profile = os.path.join(rig.tmp, "chromium-" + label.lower())
        os.makedirs(profile, exist_ok=True)
        driver_bin = shutil.which("chromedriver") or "/usr/bin/chromedriver"
        argv = [driver_bin, "--port=0"]
        if netns:
            argv = ["nsenter", "-t", str(netns.b_pid), "-n", "--"] + argv
        env = rig.base_env()
        env.pop("DISPLAY", None)
        port = None
        for attempt in range(1, 6):
            name = "chromedriver-" + label.lower() + ("" if attempt == 1 else "-%d" % attempt)
            self.driver_child = Child(name, argv, env, rig.logs)
            rig.children.append(self.driver_child)

            def driver_up():
                if not self.driver_child.alive():
                    return "ended"
                found = DRIVER_PORT.search(self.driver_child.output())
                return int(found.group(1)) if found else None

            port = wait_for("chromedriver of " + label, driver_up, timeout=30)
            if port != "ended":
                break
            # With port 0 it takes a free port on one address family, then the same number on the
            # other, which someone may hold: a start lost that way is started again.
            if not PORT_TAKEN.search(self.driver_child.output()) or attempt == 5:
                raise RigError("chromedriver ended: " + self.driver_child.output())
        local_port = netns.forward_into_b(port) if netns else port
        options = webdriver.ChromeOptions()
        options.binary_location = chromium_binary()
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--window-size=1280,1000", "--user-data-dir=" + profile, "--no-first-run",
                    "--no-default-browser-check"):
            options.add_argument(arg)
        self.browser = webdriver.Remote(command_executor="http://127.0.0.1:%d" % local_port, options=options)
        self.browser.set_page_load_timeout(30)
        self.browser.get(url)
        self.wait("the page to load", lambda: not self.shown("loading") and
                  (self.shown("welcome") or self.shown("dashboard")))

    def close(self):
        try:
            self.browser.quit()
        except WebDriverException:
            pass

    # --- reading the page -------------------------------------------------------------------------
    def el(self, element_id):
        return self.browser.find_element(By.ID, element_id)

    def shown(self, element_id):
        try:
            return self.el(element_id).is_displayed()
        except (WebDriverException, StaleElementReferenceException):
            return False

    def text(self, element_id):
        try:
            return self.el(element_id).text.strip()
        except (WebDriverException, StaleElementReferenceException):
            return ""

    def wait(self, what, check, timeout=60.0):
        def guarded():
            try:
                return check()
            except StaleElementReferenceException:
                return None
        try:
            return wait_for("%s (%s)" % (what, self.label), guarded, timeout=timeout, interval=0.2)
        except RigError as e:
            raise RigError("%s; status line %r, closed layer %r" % (e, self.text("liveStatus"), self.closed_text()))

    def closed_text(self):
        if "Closed" in (self.browser.title or ""):
            return self.browser.find_element(By.TAG_NAME, "body").text
        return ""

    def status(self):
        return self.text("liveStatus")

    def wait_status(self, wanted, timeout=60.0):
        """Waits until the status line reads one of `wanted` (texts or compiled patterns)."""
        wanted = wanted if isinstance(wanted, (list, tuple)) else [wanted]

        def matches():
            s = self.status()
            for w in wanted:
                if (hasattr(w, "search") and w.search(s)) or s == w:
                    return s
            return None
        return self.wait("status " + " or ".join(str(getattr(w, "pattern", w)) for w in wanted), matches, timeout)

    def click(self, element_id):
        # Found and clicked in one step: the page may redraw the control between a look and a click,
        # and a click on the old element never reached the page.
        def clicked():
            control = self.el(element_id)
            if not (control.is_displayed() and control.is_enabled()):
                return False
            control.click()
            return True
        self.wait(element_id + " to be clickable", clicked)

    def type_into(self, element_id, text):
        box = self.el(element_id)
        box.clear()
        box.send_keys(text)

    # --- the user's steps ------------------------------------------------------------------------
    def sign_in(self, name, email, code):
        if self.shown("dashboard"):
            return
        self.click("welcomeSignIn")
        self.wait("the sign-in dialog", lambda: self.shown("signInDialog"))
        self.type_into("signInName", name)
        self.type_into("signInEmail", email)
        self.click("sendOtp")
        self.wait("the code stage", lambda: self.shown("signInCode"))
        self.type_into("signInCode", code)
        self.click("verifyOtp")
        self.wait("the dashboard", lambda: self.shown("dashboard") and not self.shown("signInDialog"),
                  timeout=30)
        self.wait("the account name", lambda: self.text("accountName") == name)

    def remote_id(self, timeout=60.0):
        """This computer's Remote ID as the page shows it, digits only."""
        shown = self.wait("the Remote ID", lambda: ID_TEXT.match(self.text("yourId")) and self.text("yourId"),
                          timeout)
        return shown.replace("-", "")

    def row(self, device_id):
        rows = self.browser.find_elements(By.CSS_SELECTOR, "#connectionRows tr[data-device-id='%s']" % device_id)
        return rows[0] if rows else None

    def add_connection(self, name, device_id):
        self.click("addConnection")
        self.wait("the add dialog", lambda: self.shown("addDialog"))
        self.type_into("addName", name)
        self.type_into("addId", device_id)
        self.click("addSave")
        self.wait("the saved row", lambda: self.row(device_id) is not None and name in self.row(device_id).text)

    def connect_to_row(self, device_id):
        """Double-clicks the saved device's row, as the tooltip suggests."""
        row = self.wait("the row of " + device_id, lambda: self.row(device_id))
        cell = row.find_elements(By.TAG_NAME, "td")[1]
        ActionChains(self.browser).double_click(cell).perform()

    def connect_by_box(self, device_id):
        self.type_into("remoteId", device_id)
        self.el("remoteId").send_keys(Keys.ENTER)

    def incoming_request(self, timeout=60.0):
        """Waits for the incoming dialog; gives (user, email, Remote ID) as it shows them."""
        self.wait("the incoming request", lambda: self.shown("incomingDialog"), timeout)
        return self.text("incomingUser"), self.text("incomingEmail"), self.text("incomingId")

    def accept(self):
        self.click("incomingAccept")
        self.wait("the incoming dialog to close", lambda: not self.shown("incomingDialog"))

    def open_sessions(self):
        if not self.shown("openSessions"):
            return []
        return [li.text for li in self.browser.find_elements(By.CSS_SELECTOR, "#openSessionsList li")]

    def disconnect(self):
        # The list is drawn afresh with every state, so the button is found and clicked at once.
        def clicked():
            button = self.browser.execute_script(
                "var bs = document.querySelectorAll('#openSessionsList li button');"
                "for (var i = 0; i < bs.length; i++) {"
                "  if (bs[i].textContent.trim() === 'Disconnect' && !bs[i].disabled) return bs[i]; }"
                "return null;")
            if button is None:
                return None
            try:
                button.click()
            except (ElementClickInterceptedException, ElementNotInteractableException) as e:
                say("Disconnect not clickable yet: %s" % e.msg)
                return None
            return True
        try:
            self.wait("the Disconnect button", clicked)
        except RigError:
            say("open sessions: %r" % self.browser.execute_script(
                "var e = document.getElementById('openSessions'); return e ? [e.hidden, e.outerHTML] : null;"))
            raise

    def work_done(self, comment, timeout=60.0):
        self.wait("the work-done dialog", lambda: self.shown("workDoneDialog"), timeout)
        subtitle = self.text("workDoneSub")
        self.type_into("workDoneText", comment)
        self.click("workDoneSave")
        self.wait("the work-done dialog to close", lambda: not self.shown("workDoneDialog"))
        return subtitle

    def history_rows(self, device_id):
        """Opens the device's history and gives its rows as lists of cell texts."""
        if self.shown("historyDialog"):
            self.close_dialog()
        def open_menu():
            # A work-done dialog that arrives meanwhile is answered with Skip first.
            if self.shown("workDoneDialog"):
                self.click("workDoneSkip")
                return None
            row = self.row(device_id)
            if row is None:
                return None
            try:
                row.find_element(By.CSS_SELECTOR, "button.menu-button").click()
            except ElementClickInterceptedException:
                return None
            return self.shown("menuHistory")
        self.wait("the row menu of " + device_id, open_menu)
        self.click("menuHistory")
        self.wait("the history dialog", lambda: self.shown("historyDialog"))
        self.wait("history rows", lambda: self.browser.find_elements(By.CSS_SELECTOR, "#historyRows tr"), 30)
        rows = []
        for tr in self.browser.find_elements(By.CSS_SELECTOR, "#historyRows tr"):
            rows.append([td.text.strip() for td in tr.find_elements(By.TAG_NAME, "td")])
        return rows

    def close_dialog(self):
        self.browser.find_element(By.TAG_NAME, "body").send_keys(Keys.ESCAPE)
        time.sleep(0.2)

    def device_comment(self, device_id):
        row = self.row(device_id)
        if row is None:
            return ""
        return row.find_element(By.CSS_SELECTOR, "td.comment").text.strip()

    def service_banner(self):
        return self.shown("serviceBanner")

    def connection_analysis(self):
        self.click("connectionAnalysis")
