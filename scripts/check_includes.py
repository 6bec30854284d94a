#!/usr/bin/env python3
"""Fails when a source file includes a header from a folder its library does not link.

Each folder of the engine and the programs is one library; which libraries it
links (directly or through those) comes from the folders' CMakeLists.txt, so
the rule follows the build as it is written.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The library each checked folder builds.
LIBRARY_OF = {
    "core": "larvesta_core",
    "bill": "larvesta_bill",
    "export": "larvesta_export",
    "mail": "larvesta_mail",
    "run": "larvesta_run",
    "settings": "larvesta_settings",
    "cli": "larvesta_cli_lib",
    "window": "larvesta_window",
}
FOLDER_OF = {library: folder for folder, library in LIBRARY_OF.items()}
# A folder's main.cpp belongs to its program, which links more than the folder's library.
PROGRAM_OF = {"cli": "larvesta-cli", "window": "larvesta"}
LINK = re.compile(r"target_link_libraries\(\s*(\S+)([^)]*)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)


def direct_links():
    links = {library: set() for library in [*LIBRARY_OF.values(), *PROGRAM_OF.values()]}
    for folder in LIBRARY_OF:
        text = (ROOT / folder / "CMakeLists.txt").read_text(encoding="utf-8")
        for target, rest in LINK.findall(text):
            if target in links:
                links[target] |= {word for word in rest.split() if word in FOLDER_OF}
    return links


def reachable(library, links):
    seen, todo = set(), [library]
    while todo:
        for linked in links[todo.pop()]:
            if linked not in seen:
                seen.add(linked)
                todo.append(linked)
    return {FOLDER_OF[linked] for linked in seen if linked in FOLDER_OF}


def main():
    links = direct_links()
    faults = []
    for folder, library in LIBRARY_OF.items():
        for path in sorted((ROOT / folder).glob("*.[ch]*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            owner = PROGRAM_OF[folder] if path.name == "main.cpp" and folder in PROGRAM_OF else library
            allowed = reachable(owner, links) | {folder}
            for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
                if included in LIBRARY_OF and included not in allowed:
                    faults.append(f"{path.relative_to(ROOT)} includes {included}/, which {owner} does not link")
    for fault in faults:
        print(fault, file=sys.stderr)
    if not faults:
        print("includes: every folder includes only what it links")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
