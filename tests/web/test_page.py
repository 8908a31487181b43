"""The device's update page in a real browser while real updates run on the
simulated board: the board's nginx serves the page and the status document,
the document is mirrored live to the host through the board's exported
folder and served there with the page, and Debian's chromium (headless)
shows it. Three runs: a failed fetch, a refused package and a good run; the
shown texts and states are checked, and one screenshot per state is kept
(PAGE_SHOTS, default build/ARCH/page)."""
import json
import os
import re
import subprocess
import time

import pytest

from pagehost import REPO, Chromium, PageServer

ARCH = os.environ.get("BOARD_ARCH", "armv7")
SHOTS = os.environ.get("PAGE_SHOTS") or os.path.join(REPO, "build", ARCH, "page")
FINAL = ("done", "failed")
# The images of the good run's package, as the page names them.
IMAGES = ("uImage.bin", "Program.bin", "Activex.bin")
# The run, the page's language, the run's exit status, the last state, the
# cause shown, the versions shown, the reboot line; then the device goes.
RESTARTING = {"en": "The device is restarting\u2026", "de": "Das Gerät startet neu \u2026"}
RUNS = [
    ("failed-fetch", "en", 255, "failed", "The TFTP server 127.0.0.1 did not answer (3 tries).", "\u2014",
     r"The device restarts in \d s"),
    ("refused", "de", 254, "failed", "Version B1016P04 ist nicht neuer als die installierte B1016P05.",
     "B1016P05 \u2192 B1016P04", r"Das Gerät startet in \d s neu"),
    ("good", "en", 0, "done", "", "B1016P05 \u2192 B1016P06", r"The device restarts in \d s"),
]


def wait_file(path, board, seconds=600):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        assert board.poll() is None, "the board ended early: %s" % board.communicate()[0]
        assert time.monotonic() < deadline, path
        time.sleep(0.1)


@pytest.fixture(scope="module")
def page_runs(tmp_path_factory):
    """Every run, shown in the browser: {name: (the run's end, what the page
    showed, in order)}; the screenshots in SHOTS."""
    os.makedirs(SHOTS, exist_ok=True)
    mirror = str(tmp_path_factory.mktemp("mirror"))
    server = PageServer(mirror)
    board = subprocess.Popen([os.path.join(REPO, "sim", "board"), "--arch", ARCH, "run", "--export", mirror, "--",
                              "python3", os.path.join(REPO, "tests", "web", "board_runs.py"), mirror] +
                             [name for name, *_ in RUNS], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    browser = Chromium()
    results = {}
    try:
        for name, language, *_ in RUNS:
            folder = os.path.join(mirror, name)
            wait_file(os.path.join(folder, "ready"), board)
            browser.open("%s%s/?lang=%s" % (server.url, name, language))
            deadline = time.monotonic() + 30
            # The new page, before the run's first document.
            while browser.shown()["state"] != "none" and time.monotonic() < deadline:
                time.sleep(0.1)
            open(os.path.join(folder, "go"), "w").close()
            seen = []
            running_shot = False
            final_shot = False
            # The page may first show the document there before (the run
            # before's end): this run's end comes after this run was seen.
            started = False
            deadline = time.monotonic() + 600
            while time.monotonic() < deadline:
                shown = browser.shown()
                if not seen or shown != seen[-1]:
                    seen.append(shown)
                started = started or shown["state"] not in FINAL + ("none", None)
                # One screenshot while it runs: a good run as it writes an
                # image of the package, the others at their first state.
                if not running_shot and shown["state"] not in FINAL + ("none", None) and \
                        (name != "good" or shown["image"] in IMAGES):
                    browser.screenshot(os.path.join(SHOTS, "%s-running.png" % name))
                    running_shot = True
                # One at the end, while the page counts down to the reboot.
                if started and not final_shot and shown["state"] in FINAL and shown["reboot"]:
                    browser.screenshot(os.path.join(SHOTS, "%s-%s.png" % (name, shown["state"])))
                    final_shot = True
                if final_shot and os.path.exists(os.path.join(folder, "end")):
                    break
                time.sleep(0.1)
            with open(os.path.join(folder, "end")) as f:
                results[name] = (json.load(f), seen)
            open(os.path.join(folder, "seen"), "w").close()
        out, _ = board.communicate(timeout=300)
        assert board.returncode == 0, out
    finally:
        browser.close()
        server.close()
        if board.poll() is None:
            board.kill()
            board.communicate()
    return results


@pytest.mark.parametrize("name, language, status, state, cause, versions, reboot", RUNS, ids=[r[0] for r in RUNS])
def test_page_shows_the_run(page_runs, name, language, status, state, cause, versions, reboot):
    end, seen = page_runs[name]
    restarting = RESTARTING[language]
    # Until the run's first document the page shows the document there
    # before: the last one of the run before.
    seen = seen[next(i for i, s in enumerate(seen) if s["state"] not in FINAL + ("none", None)):]
    assert end == {"status": status, "page": True}  # the board's nginx served the page
    last = seen[-1]
    assert (last["state"], last["cause"], last["versions"]) == (state, cause, versions), last
    # The reboot counted down, until the device goes.
    told = [s["reboot"] for s in seen if s["reboot"]]
    assert told and re.fullmatch(reboot, told[0]), seen
    assert all(re.fullmatch(reboot, t) or t == restarting for t in told), told
    # The bar never falls; a failure is never a full bar, done always is.
    bars = [s["bar"] for s in seen]
    assert bars == sorted(bars), bars
    assert (last["bar"] == 100) == (state == "done"), last
    assert all(s["cause"] == "" for s in seen if s["state"] not in FINAL)
    assert os.path.exists(os.path.join(SHOTS, "%s-running.png" % name))
    assert os.path.exists(os.path.join(SHOTS, "%s-%s.png" % (name, state)))
    if name == "good":
        running = [s for s in seen if s["image"] in IMAGES]
        # The images in the order of writing (a short one may pass between
        # two of the page's polls).
        order = [s["image"] for i, s in enumerate(running) if i == 0 or running[i - 1]["image"] != s["image"]]
        assert order == sorted(order, key=IMAGES.index) and len(set(order)) == len(order), order
        assert all(s["phase"] in ("Erasing flash", "Writing to flash", "Verifying what was written") for s in running)
        assert any(0 < s["bar"] < 100 for s in running), running
        assert any(re.fullmatch(r"about \d+:\d\d left", s["eta"]) for s in seen), seen
        assert last["phase"] == "The update is complete"
    else:
        assert last["phase"] == ("The update failed" if language == "en" else "Die Aktualisierung ist fehlgeschlagen")
