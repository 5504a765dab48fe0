#!/usr/bin/env python3
"""Every include of a folder of src/tavirel_api names its own folder or one it may use.

The folders and what each may use are the tavirel_subsystem() lines of CMakeLists.txt (what a
folder uses, it may use with everything that one uses in turn). Exits 1 listing each include
that runs the wrong way.
"""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
cmake = open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8").read()
uses = {}
for folder, args in re.findall(r"^tavirel_subsystem\(([\w/]+)([^)]*)\)", cmake, re.M):
    m = re.search(r"USES((?:\s+[\w/]+)+?)(?:\s+LINKS|\s*$)", args)
    uses[folder] = m.group(1).split() if m else []
# The runners' own library: what the runner programs share with the server.
uses.setdefault("runners", ["jobs/stages"])

closure = {}
def allowed(folder):
    if folder not in closure:
        seen = {folder}
        for used in uses.get(folder, []):
            seen |= allowed(used)
        closure[folder] = seen
    return closure[folder]

src = os.path.join(root, "src", "tavirel_api")
include = re.compile(r'^\s*#\s*include\s+"tavirel_api/([^"]+)"', re.M)
problems = []
for dirpath, _, files in os.walk(src):
    folder = os.path.relpath(dirpath, src)
    for name in files:
        if not name.endswith((".hpp", ".cpp")):
            continue
        if folder == ".":
            problems.append(f"{name}: stands loose at the top of src/tavirel_api")
            continue
        if folder not in uses:
            problems.append(f"{folder}/{name}: folder {folder} is no library of CMakeLists.txt")
            continue
        text = open(os.path.join(dirpath, name), encoding="utf-8").read()
        for target in include.findall(text):
            target_folder = os.path.dirname(target)
            if target_folder not in allowed(folder):
                problems.append(f"{folder}/{name} includes tavirel_api/{target}")
for p in sorted(problems):
    print(p)
sys.exit(1 if problems else 0)
