"""Reads the updater's status document the way the device's programs do:
polls it every few milliseconds, keeps every new document (with the time it
was seen) and counts the reads that found no whole document. Runs inside
the simulated board.

As a module: StatusWatch(path) starts a polling thread; stop() ends it and
returns the documents. As a program (scripts/board-demo):

    status_watch.py PATH OUT    polls until SIGTERM, then writes OUT: one JSON
                                line per new document, {"t": SECONDS, "doc":
                                {...}}, and a last line {"broken": COUNT}
    status_watch.py --timeline OUT
                                prints the run's states from OUT as a short
                                timeline
"""
import json
import signal
import sys
import threading
import time

POLL = 0.005


class StatusWatch:
    """Polls PATH from the moment it is made until stop()."""

    def __init__(self, path):
        self.path = path
        self.docs = []  # (seconds since start, document)
        self.broken = []  # texts that did not parse as one JSON object
        self.reads = 0
        self._stop = threading.Event()
        self._start = time.monotonic()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        last = None
        while not self._stop.is_set():
            try:
                with open(self.path, "rb") as f:
                    data = f.read()
            except FileNotFoundError:
                data = None
            if data is not None:
                self.reads += 1
                try:
                    doc = json.loads(data.decode("utf-8"))
                    if not isinstance(doc, dict):
                        raise ValueError("not an object")
                except ValueError:
                    self.broken.append(data)
                else:
                    if doc != last:
                        self.docs.append((time.monotonic() - self._start, doc))
                        last = doc
            time.sleep(POLL)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return [doc for _, doc in self.docs]


def states(docs):
    """The states in the order seen, each once per stretch."""
    seen = []
    for doc in docs:
        if not seen or seen[-1] != doc["state"]:
            seen.append(doc["state"])
    return seen


def timeline(entries):
    """One line for every new state, phase, pass, component or writer."""
    lines = []
    key = None
    for t, doc in entries:
        now = (doc["state"], doc.get("phase"), doc["pass"], doc["component"], doc["pid"], "reboot_in_s" in doc)
        if now == key:
            continue
        key = now
        line = "+%5.1f s  %-9s %3d%%" % (t, doc["state"], doc["percent"])
        if "progress" in doc:
            line += "  %5.1f %-6s" % (doc["progress"], doc["phase"])
            line += " eta %3ds" % doc["eta_s"] if "eta_s" in doc else " eta   - "
        if doc["passes"]:
            line += "  pass %d/%d %s" % (doc["pass"], doc["passes"], doc["pass_name"])
        if doc["component"]:
            line += "  %s" % doc["component"]
            if doc["bytes_total"] or doc["bytes_done"]:
                line += " %d/%d bytes" % (doc["bytes_done"], doc["bytes_total"])
        line += "  (pid %d)" % doc["pid"]
        if doc["state"] == "failed":
            line += "  result %d: %s %s" % (doc["result"], doc["message"], json.dumps(doc.get("error"),
                                                                                    sort_keys=True))
        if "reboot_in_s" in doc:
            line += "  reboot in %d s" % doc["reboot_in_s"]
        lines.append(line)
    return lines


def main(argv):
    if len(argv) == 3 and argv[1] == "--timeline":
        entries = []
        broken = 0
        with open(argv[2]) as f:
            for line in f:
                record = json.loads(line)
                if "broken" in record:
                    broken = record["broken"]
                else:
                    entries.append((record["t"], record["doc"]))
        for line in timeline(entries):
            print("  " + line)
        last = entries[-1][1] if entries else {}
        print("  states: %s" % " -> ".join(states([doc for _, doc in entries])))
        if last:
            print("  versions: %s -> %s, result %d" % (last["from_version"], last["to_version"], last["result"]))
        print("  %d documents seen, %d reads without a whole document" % (len(entries), broken))
        return 0
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    watch = StatusWatch(argv[1])
    stopped = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopped.set())
    while not stopped.is_set():
        stopped.wait(0.1)
    watch.stop()
    with open(argv[2], "w") as f:
        for t, doc in watch.docs:
            f.write(json.dumps({"t": round(t, 3), "doc": doc}) + "\n")
        f.write(json.dumps({"broken": len(watch.broken)}) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
