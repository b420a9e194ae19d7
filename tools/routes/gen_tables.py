#!/usr/bin/env python3
"""Generates the control plane's route table and route policy class list.

    tools/routes/gen_tables.py ROUTES.md POLICY.md

ROUTES.md is the document that lists the router's own routes and the merged
module tables; POLICY.md the one that holds the route policy class list.
Writes src/control/routes/table.inc and src/control/policy/classes.inc (both committed; run
again only when the listings change). The retired terminal add-on's segment
is written as the macro REZ_RETIRED_TERMINAL (routes/names.hpp).
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
METHODS = ["GET", "POST", "PUT", "PATCH", "DELETE"]


def section(text, title):
    """The text of the level-one section whose heading ends in ": " + title."""
    lines = text.split("\n")
    out, on = [], False
    for ln in lines:
        if ln.startswith("# "):
            if on:
                break
            if ln.endswith(": " + title):
                on = True
                continue
        if on:
            out.append(ln)
    if not out:
        sys.exit("section not found: " + title)
    return "\n".join(out)


def heading_titles(text):
    """Maps '0.88' style numbers to their heading titles."""
    titles = {}
    for m in re.finditer(r"^# \w+ (\d+\.\d+): (.*)$", text, re.M):
        t = m.group(2)
        t = re.sub(r"^Services of ", "", t)
        titles[m.group(1)] = t
    return titles


def parse_entries(body):
    """'GET, POST `/a`; any method `/b` (body limit 1,024 bytes); ...' ->
    [(methods, path, limit)]."""
    out = []
    for m in re.finditer(r"((?:(?:GET|POST|PUT|PATCH|DELETE)(?:, )?)+|any method) `([^`]+)`(?: \(body limit ([\d,]+) bytes\))?", body):
        meth = m.group(1)
        methods = ["ANY"] if meth == "any method" else [x.strip() for x in meth.split(",") if x.strip()]
        limit = int(m.group(3).replace(",", "")) if m.group(3) else 0
        out.append((methods, m.group(2), limit))
    return out


def own_routes(doc, titles):
    sec = section(doc, "Route table")
    rows = []
    for ln in sec.split("\n"):
        m = re.match(r"^- \w+ (\d+\.\d+) \((\d+)(?: entr(?:y|ies))?\): (.*)$", ln)
        if not m:
            continue
        owner = "api: " + titles[m.group(1)]
        entries = parse_entries(m.group(3))
        n = sum(len(e[0]) for e in entries)
        if "retired terminal add-on" in m.group(3):
            entries.append((["ANY"], "@RETIRED@", 0))
            entries.append((["ANY"], "@RETIRED@/*rest", 0))
            n += 2
        if n != int(m.group(2)):
            sys.exit("entry count mismatch for %s: %d != %s" % (owner, n, m.group(2)))
        for methods, path, limit in entries:
            rows.append(dict(table="api", owner=owner, methods=methods, path=path, limit=limit, layer="none"))
    # Limits of the router's own routes stand in its telling rows.
    for m in re.finditer(r"^\| ([A-Z, ]+) `([^`]+)` \| body limit ([\d,]+) bytes", sec, re.M):
        path, limit = m.group(2), int(m.group(3).replace(",", ""))
        hit = False
        for r in rows:
            if r["path"] == path:
                r["limit"] = limit
                hit = True
        if not hit:
            sys.exit("limit for unknown path " + path)
    return rows


def merged_tables(doc):
    sec = section(doc, "Merged route tables")
    rows = []
    parent_layer = {}
    for ln in sec.split("\n"):
        m = re.match(r"^(\s*)- `([a-z0-9_]+::[a-z_]+)` \(module `([^`]+)`; \w+ [\d.]+; (\d+) routes?([^)]*)\): (.*)$", ln)
        if not m:
            continue
        indent, table, module, count, notes, body = m.groups()
        layer = "none"
        if "inside `automations_routes::route_guard`" in notes:
            layer = "automations_guard"
        elif "inside `dodezidov::route_guard`" in notes:
            layer = "dodezidov_guard"
        entries = parse_entries(body)
        if table == "legacy_tidy::router":
            entries = [(["GET"], "/api/legacy/@RETIRED_NAME@", 0), (["POST"], "/api/legacy/@RETIRED_NAME@/tidy", 0)]
        paths = []
        for e in entries:
            if e[1] not in paths:
                paths.append(e[1])
        if len(paths) != int(count):
            sys.exit("route count mismatch for %s: %d != %s" % (table, len(paths), count))
        for i, (methods, path, limit) in enumerate(entries):
            lay = layer
            if table == "artifacts::router" and paths.index(path) < 9:
                lay = "artifacts_layer"
            rows.append(dict(table=table, owner=module, methods=methods, path=path, limit=limit, layer=lay,
                             public=(table == "share::public_routes")))
    # A limit names the route: it applies to every method of its path.
    limits = {}
    for r in rows:
        if r["limit"]:
            limits[(r["table"], r["path"])] = r["limit"]
    for r in rows:
        r["limit"] = limits.get((r["table"], r["path"]), 0)
    return rows


def c_path(p):
    p = p.replace("@RETIRED_NAME@", '" REZ_RETIRED_TERMINAL "')
    p = p.replace("@RETIRED@", '/api/" REZ_RETIRED_TERMINAL "')
    s = '"' + p + '"'
    return s.replace('"" ', "").replace(' ""', "")


def write_routes(rows, out):
    lines = ["// Generated by tools/routes/gen_tables.py from the route listings; do not edit.",
             "// {table, owner, methods, path, body limit (0: default), layer, public table}"]
    for r in rows:
        mask = " | ".join("M_" + m for m in r["methods"])
        lines.append('{"%s", "%s", %s, %s, %d, Layer::%s, %s},' % (
            r["table"], r["owner"].replace('"', '\\"'), mask, c_path(r["path"]), r["limit"],
            r["layer"], "true" if r.get("public") else "false"))
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


def policy(doc):
    sec221 = section(doc, "Route policy classes")
    sec223 = section(doc, "Route policy class list")
    entries = []
    for cls in ("Public", "User"):
        m = re.search(r"^`%s` \(\d+[^)]*\): (.*)$" % cls, sec221, re.M)
        for key in re.split(r"[,;] ", m.group(1).rstrip(".")):
            key = key.strip()
            meth, path = key.split(" ", 1)
            entries.append((cls, meth, path))
    cls = None
    for ln in sec223.split("\n"):
        m = re.match(r"^`(Staff|LocalTool)` \((\d+)", ln)
        if m:
            cls = m.group(1)
            continue
        m = re.match(r"^- (/api[^:]*(?::x[^:]*)*): (.*)$", ln)
        if not m or cls is None:
            continue
        area, rest = m.group(1), m.group(2)
        for item in rest.split(", "):
            meths, tail = item.split(" ", 1)
            path = area if tail == "(itself)" else area + tail
            for meth in meths.split("|"):
                entries.append((cls, meth, path))
    return entries


# Paths the class list spells otherwise than the route listing; the route
# listing is the served surface, so its spelling wins.
RESPELL = {"/api/machine/roror": "/api/machine/brookd"}


def respell(path):
    for old, new in RESPELL.items():
        if path == old or path.startswith(old + "/"):
            return new + path[len(old):]
    return path


def write_policy(entries, out):
    lines = ["// Generated by tools/routes/gen_tables.py from the route policy class list; do not edit.",
             "// {route key, class}"]
    for cls, meth, path in entries:
        lines.append('{"%s %s", PolicyClass::%s},' % (meth, respell(path), cls))
    # The retired terminal add-on's two owner-only routes.
    lines.append('{"GET /api/legacy/" REZ_RETIRED_TERMINAL, PolicyClass::Staff},')
    lines.append('{"POST /api/legacy/" REZ_RETIRED_TERMINAL "/tidy", PolicyClass::Staff},')
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    doc = open(sys.argv[1]).read()
    titles = heading_titles(doc)
    rows = own_routes(doc, titles)
    # The own routes come in two blocks around the merged tables; the block
    # changes nothing in matching, so they are listed first.
    rows += merged_tables(doc)
    write_routes(rows, os.path.join(ROOT, "src/control/routes/table.inc"))
    pol = policy(open(sys.argv[2]).read())
    write_policy(pol, os.path.join(ROOT, "src/control/policy/classes.inc"))
    regs = {(r["table"] if r["table"] != "api" else "api", r["path"]) for r in rows}
    paths = {r["path"] for r in rows}
    n = sum(len(r["methods"]) for r in rows)
    counts = {}
    for r in rows:
        for m in r["methods"]:
            counts[m] = counts.get(m, 0) + 1
    print("registrations", len(regs), "paths", len(paths), "method entries", n, counts)
    pc = {}
    for c, _, _ in pol:
        pc[c] = pc.get(c, 0) + 1
    print("policy entries", len(pol) + 2, pc)


if __name__ == "__main__":
    main()
