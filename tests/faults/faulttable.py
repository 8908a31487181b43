"""The fault table: the rows the fault suite records (JSON lines, one per
fault; faultlib.record_row), merged over boards and printed. Used inside the
board (tests/faults/conftest.py) and on the host (scripts/faults), so it
needs nothing but the standard library."""
import json

HEAD = ("fault", "tries", "honest failures", "successes", "failures reported as success", "data lost")
COUNTS = ("tries", "honest", "success", "lied", "lost")


def read_rows(paths):
    """The rows of the result files, the tries of one fault added up (a
    fault whose tries are shared by several boards)."""
    rows = {}
    for path in paths:
        with open(path) as f:
            for line in f:
                row = json.loads(line)
                if row["fault"] in rows:
                    into = rows[row["fault"]]
                    for key in COUNTS:
                        into[key] += row[key]
                    into["notes"] += row["notes"]
                else:
                    rows[row["fault"]] = row
    return list(rows.values())


def missed(row):
    """A failure reported as success, lost data or a try that did not end
    as the row expects."""
    return bool(row["lied"] or row["lost"] or row[row["expected"]] != row["tries"])


def table(rows):
    """The table of the rows as lines of text, then a line for each row
    waiting for a mend and each row that missed (with its first notes)."""
    lines = [[r["fault"]] + [r[key] for key in COUNTS] for r in rows]
    widths = [max(len(str(x)) for x in col) for col in zip(HEAD, *lines)]
    out = ["| " + " | ".join(str(x).ljust(w) if i == 0 else str(x).rjust(w)
                             for i, (x, w) in enumerate(zip(line, widths))) + " |"
           for line in [HEAD] + lines]
    for r in rows:
        if r.get("pending"):
            out.append("waiting for a mend: %s (%s)" % (r["fault"], r["pending"]))
        elif missed(r):
            expected = "every try a success" if r["expected"] == "success" else "every try an honest failure"
            out.append("MISSED: %s: expected %s" % (r["fault"], expected))
            out += ["    " + note for note in r["notes"][:3]]
    return out
