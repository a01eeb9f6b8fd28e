#!/usr/bin/env python3
"""Makes the sources of a link-time stub of bionic's libc.so from its libc.map.txt.

    make_libc_stub.py --arch arm64 --api 32 [--llndk] MAP STUB_C STUB_MAP

STUB_C defines every symbol that code for ARCH may use at API level API, functions as empty
functions and data (tagged `var`) as ints (a size that would matter only to a copy relocation,
which clang doesn't make for arm64's position-independent code: it reaches data through the
GOT); STUB_MAP is the version script that gives each its
version node, so that a library linked against the stub imports `read@LIBC` as it would from the
device's libc.so. Nothing in the stub runs: it only lets the linker see what the device's C
library will offer, and refuse everything else.

What is kept, from the annotations after `#` on a version node's line or a symbol's:
- arch tags (`arm`, `arm64`, `x86`, `x86_64`, `riscv64`): when any is given, only those;
- `introduced-ARCH=N` (or else `introduced=N`): from API level N; a node's level bounds all its
  symbols, and a later level on the symbol itself applies on top;
- surfaces: a symbol or node tagged `apex`, `systemapi`, `llndk` or `platform-only` is not for
  apps; with --llndk (a vendor library) those tagged `llndk` are kept, the rest are not. Nodes
  named `*_PRIVATE` are the platform's own and never kept; `*_PLATFORM` nodes are the platform's
  too, but their `llndk` symbols are part of the vendor surface.
A line it can't parse, or an API level that isn't a number, stops it rather than being guessed
at; words it doesn't know in a symbol's comment (such as "Used by ...") are left alone.
"""
import argparse
import re
import sys

ARCHES = {"arm", "arm64", "x86", "x86_64", "riscv64"}
SURFACES = {"apex", "systemapi", "llndk", "platform-only"}
KNOWN = ARCHES | SURFACES | {"var"}
KEY_VALUE = re.compile(r"^(introduced|versioned)(-[a-z0-9_]+)?=(\S+)$")


class MapError(Exception):
    pass


def parse_tags(comment):
    tags = set()
    levels = {}
    for word in comment.split():
        match = KEY_VALUE.match(word)
        if match:
            key, arch, value = match.group(1), (match.group(2) or "")[1:], match.group(3)
            if not value.isdigit():
                raise MapError(f"API level '{value}' is not a number: {word}")
            levels[(key, arch)] = int(value)
        elif word in KNOWN:
            tags.add(word)
    return tags, levels


def level(levels, key, arch):
    return levels.get((key, arch), levels.get((key, ""), 0))


def available(tags, levels, args):
    arches = tags & ARCHES
    if arches and args.arch not in arches:
        return False
    return level(levels, "introduced", args.arch) <= args.api


def on_surface(tags, args, platform_node):
    surfaces = tags & SURFACES
    if platform_node:
        surfaces |= {"platform-only"}
    return not surfaces or (args.llndk and "llndk" in tags)


def parse_map(lines):
    """Yields (node, parent, node_comment, [(symbol, comment)]) per version node."""
    node = None
    node_comment = ""
    symbols = []
    section = "global:"
    for number, raw in enumerate(lines, 1):
        code, _, comment = raw.partition("#")
        code = code.strip()
        if not code:
            continue
        opened = re.match(r"^([A-Za-z0-9_]+)\s*\{$", code)
        closed = re.match(r"^\}\s*([A-Za-z0-9_]*)\s*;$", code)
        if node is None and opened:
            node, node_comment, symbols, section = opened.group(1), comment, [], "global:"
        elif node is not None and closed:
            yield node, closed.group(1), node_comment, symbols
            node = None
        elif node is not None and code in ("global:", "local:"):
            section = code
        elif node is not None and section == "local:" and code == "*;":
            pass  # everything else is the library's own: nothing for a stub to define
        elif node is not None and section == "global:" and re.match(r"^[A-Za-z_]\w*;$", code):
            symbols.append((code[:-1], comment))
        else:
            raise MapError(f"line {number}: not understood: {raw.rstrip()}")
    if node is not None:
        raise MapError(f"version node {node} is not closed")


def make_stub(lines, args):
    kept_nodes = []
    definitions = []
    for node, parent, node_comment, symbols in parse_map(lines):
        if node.endswith("_PRIVATE"):
            continue
        platform_node = node.endswith("_PLATFORM")
        node_tags, node_levels = parse_tags(node_comment)
        if not available(node_tags, node_levels, args):
            continue
        # A _PLATFORM node is looked into for a vendor library, for its llndk symbols.
        if not (args.llndk if platform_node else on_surface(node_tags, args, False)):
            continue
        names = []
        for name, comment in symbols:
            tags, levels = parse_tags(comment)
            if not (available(tags, levels, args) and on_surface(tags, args, platform_node)):
                continue
            if level(levels, "versioned", args.arch) > args.api:
                raise MapError(f"{name}: unversioned below its 'versioned=' level, not supported")
            names.append(name)
            if "var" in tags:
                definitions.append(f"int {name} = 0;")
            else:
                definitions.append(f"void {name}(void) {{}}")
        kept_nodes.append((node, parent, names))
    kept = {node for node, _, _ in kept_nodes}
    script = []
    for node, parent, names in kept_nodes:
        script.append(node + " {")
        if names:
            script.append("  global:")
            script.extend(f"    {name};" for name in names)
        script.append("}" + (f" {parent}" if parent in kept else "") + ";")
    return definitions, script


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", required=True, choices=sorted(ARCHES))
    parser.add_argument("--api", required=True, type=int)
    parser.add_argument("--llndk", action="store_true", help="the stub for a vendor library")
    parser.add_argument("map")
    parser.add_argument("stub_c")
    parser.add_argument("stub_map")
    args = parser.parse_args()
    with open(args.map, encoding="utf-8") as f:
        lines = f.readlines()
    try:
        definitions, script = make_stub(lines, args)
    except MapError as error:
        sys.exit(f"{args.map}: {error}")
    with open(args.stub_c, "w", encoding="utf-8") as f:
        f.write("// Made by make_libc_stub.py: not for running, only for linking.\n")
        f.write("\n".join(definitions) + "\n")
    with open(args.stub_map, "w", encoding="utf-8") as f:
        f.write("\n".join(script) + "\n")


if __name__ == "__main__":
    main()
