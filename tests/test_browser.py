"""The installed page in a real browser (headless Chromium from the system, driven
by Playwright): the strategy's option and its required Dozens/Columns choice, and a
saved form that the strategy's settings reader unpacks."""

import sys

import pytest

if sys.platform == "win32":
    pytest.skip("the page tests drive Debian's Chromium, a Linux program", allow_module_level=True)

import json
import os
import shutil
import urllib.request

import Tarvolen

from conftest import PAGE_DIR, ROOT, copy_installer, run_python
from tarvolen_tools import contract as contract

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
if not CHROMIUM and not os.environ.get("CI"):
    pytest.skip("no system Chromium (scripts/test.sh installs it)", allow_module_level=True)

from playwright import sync_api  # noqa: E402

from tarvolen_tools.standin import page_server  # noqa: E402

# Each starts a headless Chromium, the heaviest process of the suite: one at a time.
pytestmark = pytest.mark.xdist_group("browser")


@pytest.fixture
def installed_page(tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    for name in ("index.html", "scripts.js"):
        shutil.copy(PAGE_DIR / name, site)
    copy_installer(site)
    run_python("import Add_strategy_Tarvolen", cwd=site, env={"PYTHONPATH": str(site)})
    settings = tmp_path / "appdata" / contract.SETTINGS_FOLDER / contract.SETTINGS_FILE
    server, url = page_server.serve(site, settings)
    yield url, settings
    server.shutdown()
    server.server_close()


def test_installed_page_offers_the_strategy_and_saves_its_settings(installed_page):
    url, settings = installed_page
    with sync_api.sync_playwright() as p:
        browser = p.chromium.launch(executable_path=CHROMIUM, headless=True, args=["--no-sandbox"])
        page = browser.new_page()
        page.goto(url + "index.html")
        container = page.locator("#Tarvolen_container")
        choice = page.locator(f"#{contract.KEY_OPTION}")
        assert not container.is_visible()

        page.select_option("#option_menu_strategy", "Tarvolen")
        assert container.is_visible()
        assert choice.get_attribute("required") == "required"
        assert [o.strip() for o in choice.locator("option").all_inner_texts()] == [
            "Select an option:",
            "Dozens",
            "Columns",
        ]

        page.select_option("#option_menu_strategy", "Quorvex")
        assert not container.is_visible() and choice.get_attribute("required") is None

        page.select_option("#option_menu_strategy", "Tarvolen")
        # The form refuses to save while the required choice is empty.
        page.click("#save")
        assert page.evaluate("window.savedSettings") is None
        page.select_option(f"#{contract.KEY_OPTION}", "Columns")
        page.fill("#wait", "2")
        page.select_option("#mode", "Conservative")
        shot = ROOT / "out" / "browser_installed_page.png"  # for a person to look at
        shot.parent.mkdir(exist_ok=True)
        page.screenshot(path=str(shot), full_page=True)
        with page.expect_response(lambda r: r.url.endswith("/save")):
            page.click("#save")
        browser.close()

    data = Tarvolen.read_data_from_file(str(settings))
    assert data[contract.KEY_STRATEGY] == "Tarvolen"
    assert Tarvolen.process_data(data) == ("Columns", "2", "Conservative")


@pytest.mark.parametrize("body", [b"[1, 2]", b"not json", b""])
def test_page_server_refuses_bad_settings_and_keeps_the_file(installed_page, body):
    url, settings = installed_page
    page_server.write_settings(settings, {"wait": "1"})
    before = settings.read_bytes()
    request = urllib.request.Request(url + "save", data=body, method="POST")
    with pytest.raises(urllib.error.HTTPError) as info:
        urllib.request.urlopen(request, timeout=10)
    assert info.value.code == 400 and settings.read_bytes() == before
    assert json.loads(before) == {"wait": "1"}
