#!/usr/bin/env python3
"""Checks the include direction of the tree (ARCHITECTURE.md states the same floors in words).

Reads every `#include "..."` of the C and C++ files, maps each file to its floor, and fails on
  - an include against the direction: a floor that includes one it may not use;
  - a circle of includes between files;
  - a circle among the libraries that the CMake files link (sb_* targets);
  - an include that names no file of the tree;
  - a folder that no floor claims (a new folder must be placed before it can hold code).

    tools/check-includes.py [ROOT]     exit status 0 when the tree keeps its floors
"""

import os
import re
import sys

# The floors, bottom up, and what each may use directly. What a floor may use, it may also use
# through: a floor may include every floor that the ones it names may include.
USES = {
    "platform": [],
    "com": ["platform"],
    "core": ["com"],  # value/, error/ and sync/: one library, sb_core
    "log": ["core"],
    "util": ["core"],
    "diag": ["util"],
    "runtime": ["diag", "log"],
    "service_api": ["com"],
    "protocol": [],  # native messaging frames on byte buffers
    "process": ["platform"],  # child processes on pipes
    "consent": ["platform"],  # services/consent/: what every service shows and asks the user
    "services": ["service_api", "consent"],
    "host": ["service_api", "protocol", "runtime"],
    "tools": ["service_api", "services", "protocol", "process"],
    "testing": ["service_api", "protocol", "process"],
    "tests": ["testing", "host", "services", "runtime"],
    "fuzz": ["host", "services", "testing"],
    "bench": ["runtime", "protocol"],
}

# Folders and the floor each belongs to; the longest matching folder wins.
FOLDERS = {
    "platform/": "platform",
    "com/": "com",
    "value/": "core",
    "error/": "core",
    "sync/": "core",
    "log/": "log",
    "util/": "util",
    "diag/": "diag",
    "runtime/": "runtime",
    "service_api/": "service_api",
    "protocol/": "protocol",
    "process/": "process",
    "services/": "services",
    "services/consent/": "consent",
    "host/": "host",
    "tools/": "tools",
    "testing/": "testing",
    "tests/": "tests",
    "fuzz/": "fuzz",
    "bench/": "bench",
}

# Inside the core, headers keep one direction: value/ and sync/ headers include neither of the
# other two folders, error/ headers may include both. Its .cpp files may include any core header.
CORE_HEADER_RANK = {"value/": 0, "sync/": 0, "error/": 1}

# Unit tests and their helpers (*_test.cpp, *_test_support.h, ...) may also use the shared test
# fixtures.
TEST_USES = ["testing"]
TEST_FILE = re.compile(r"_test(_support)?(_posix|_win)?\.(cpp|h)$")

# Each service folder is a unit of its own: a service does not include another one.
SERVICES = "services/"

# Includes that break the rules today and are on their way out, as "file -> included file", each
# with its reason. An entry that its file no longer has fails the check too, so the list cannot go
# stale.
PENDING = {}

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
SKIPPED_TOP = {"build", "extension", "packaging"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def source_files(root):
    for top in sorted(os.listdir(root)):
        path = os.path.join(root, top)
        if top.startswith(".") or top in SKIPPED_TOP or top.startswith("build"):
            continue
        if os.path.isfile(path):
            if top.endswith(SOURCE_SUFFIXES):
                yield top
            continue
        for folder, dirs, files in os.walk(path):
            dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "node_modules")
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def floor_of(path):
    best = None
    for folder, floor in FOLDERS.items():
        if path.startswith(folder) and (best is None or len(folder) > len(best[0])):
            best = (folder, floor)
    return best[1] if best else None


def unit_of(path):
    """The floor, with each service folder a unit of its own."""
    floor = floor_of(path)
    if floor == "services":
        parts = path.split("/")
        return SERVICES + parts[1] if len(parts) > 2 else floor
    return floor


def reachable(floor):
    seen, todo = set(), [floor]
    while todo:
        for used in USES.get(todo.pop(), []):
            if used not in seen:
                seen.add(used)
                todo.append(used)
    return seen


def is_test(path):
    return TEST_FILE.search(os.path.basename(path)) is not None


def may_include(source, target):
    """None when `source` may include `target`, otherwise why not."""
    src_unit, dst_unit = unit_of(source), unit_of(target)
    if src_unit == dst_unit:
        if src_unit == "core" and source.endswith((".h", ".hpp")):
            src_folder = source.split("/")[0] + "/"
            dst_folder = target.split("/")[0] + "/"
            if src_folder != dst_folder and CORE_HEADER_RANK[dst_folder] >= CORE_HEADER_RANK[src_folder]:
                return (f"a {src_folder} header may not include a {dst_folder} header "
                        "(in the core, value/ and sync/ headers come first, then error/ headers)")
        return None
    src_floor, dst_floor = floor_of(source), floor_of(target)
    if src_floor == dst_floor:  # two service folders
        return f"{src_unit} may not include {dst_unit}: a service does not use another service"
    allowed = reachable(src_floor)
    if is_test(source):
        for extra in TEST_USES:
            allowed |= {extra} | reachable(extra)
    if dst_floor in allowed:
        return None
    return f"{src_floor}/ may not include {dst_floor}/"


def find_circles(graph):
    """Strongly connected components with more than one node, or a node on a loop of its own."""
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = [0]

    def visit(node):
        # Iterative Tarjan: (node, iterator over its successors).
        work = [(node, iter(sorted(graph.get(node, ()))))]
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        while work:
            current, successors = work[-1]
            advanced = False
            for nxt in successors:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter[0]
                    counter[0] += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(graph.get(nxt, ())))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[current] = min(low[current], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[current])
            if low[current] == index[current]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == current:
                        break
                if len(component) > 1 or current in graph.get(current, ()):
                    result.append(sorted(component))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return result


CMAKE_CALL = re.compile(r"\b(sb_library|target_link_libraries|add_library)\s*\(([^()]*(?:\([^()]*\)[^()]*)*)\)", re.S)
TARGET_ITEM = re.compile(r"(?:\$<TARGET_OBJECTS:)?(sb_\w+)>?$")


def cmake_links(root):
    """Links between the sb_* targets of the CMake files: {target: {target, ...}}."""
    links = {}
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        top = rel.split(os.sep)[0]
        if rel != "." and (top.startswith(".") or top.startswith("build") or top in SKIPPED_TOP):
            dirs[:] = []
            continue
        for name in files:
            if name != "CMakeLists.txt" and not name.endswith(".cmake"):
                continue
            text = open(os.path.join(folder, name), encoding="utf-8").read()
            text = re.sub(r"#[^\n]*", "", text)
            for call, args in CMAKE_CALL.findall(text):
                words = args.split()
                if not words or not words[0].startswith("sb_") or "${" in words[0]:
                    continue
                target = words[0]
                links.setdefault(target, set())
                if call == "sb_library":
                    if "DEPS" not in words:
                        continue
                    words = words[words.index("DEPS") + 1:]
                elif call == "add_library":
                    continue
                for word in words[1:] if call == "target_link_libraries" else words:
                    match = TARGET_ITEM.match(word)
                    if match and match.group(1) != target:
                        links[target].add(match.group(1))
    return links


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    files = list(source_files(root))
    known = set(files)
    problems = []

    cycles_in_rules = find_circles({floor: set(uses) for floor, uses in USES.items()})
    for cycle in cycles_in_rules:
        problems.append(f"the floors themselves use each other in a circle: {' -> '.join(cycle)}")

    graph = {}
    pending_seen = set()
    count = 0
    for path in files:
        graph.setdefault(path, set())
        if floor_of(path) is None:
            problems.append(f"{path}: no floor claims the folder {path.split('/')[0]}/ "
                            "(place it in tools/check-includes.py and ARCHITECTURE.md)")
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                count += 1
                written = match.group(1)
                here = os.path.normpath(os.path.join(os.path.dirname(path), written)).replace(os.sep, "/")
                if written in known:
                    target = written
                elif here in known:
                    target = here
                else:
                    problems.append(f'{path}:{number}: #include "{written}" names no file of the tree')
                    continue
                graph[path].add(target)
                if floor_of(target) is None:
                    continue
                why = may_include(path, target)
                key = f"{path} -> {target}"
                if key in PENDING:
                    pending_seen.add(key)
                    continue
                if why:
                    problems.append(f'{path}:{number}: #include "{written}": {why}')

    for key in sorted(set(PENDING) - pending_seen):
        if key.split(" -> ")[0] in known:
            problems.append(f"tools/check-includes.py: the pending include {key} is gone; remove its entry")

    for circle in find_circles(graph):
        problems.append("files include each other in a circle: " + ", ".join(circle))

    for circle in find_circles(cmake_links(root)):
        problems.append("CMake targets link each other in a circle: " + ", ".join(circle))

    if problems:
        print("include floors: %d problem(s)" % len(problems), file=sys.stderr)
        for problem in problems:
            print("  " + problem, file=sys.stderr)
        print("The floors and what each may include: ARCHITECTURE.md.", file=sys.stderr)
        return 1
    print(f"include floors: {len(files)} files, {count} includes, no include against the direction, no circle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
