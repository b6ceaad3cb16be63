#!/usr/bin/env python3
"""Checks the links of the tree's Markdown files.

Every relative link must lead to a file or directory of the tree, and every
anchor (#section, alone or after a Markdown file) must name a heading of
that file as GitHub makes its anchors. Links with a scheme (https:, mailto:)
are left alone. Prints one line per broken link and exits 1 when there is
one.

  check-doc-links.py [ROOT]     ROOT: the source tree (default: the parent
                                of this script's directory)
"""
import os
import re
import sys
import unicodedata

SKIPPED_DIRS = {".git", "build", "node_modules"}
FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE_DEFINITION = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
HTML_ANCHOR = re.compile(r"<a\s+(?:name|id)=\"([^\"]+)\"", re.IGNORECASE)


def markdown_files(root):
    for directory, subdirs, files in os.walk(root):
        subdirs[:] = sorted(d for d in subdirs if d not in SKIPPED_DIRS and not d.startswith("."))
        for name in sorted(files):
            if name.endswith(".md"):
                yield os.path.join(directory, name)


def text_lines(path):
    """The file's lines outside fenced code blocks, with their numbers."""
    fence = None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            match = FENCE.match(line)
            if fence is None and match:
                fence = match.group(1)[0] * len(match.group(1))
                continue
            if fence is not None:
                if line.strip().startswith(fence):
                    fence = None
                continue
            yield number, line


def slug(heading):
    """GitHub's anchor of a heading: markup and punctuation dropped, lower
    case, spaces to hyphens."""
    text = INLINE_LINK.sub(lambda m: re.sub(r"^!?\[|\]\(.*$", "", m.group(0)), heading)
    text = re.sub(r"<[^>]+>", "", text).lower()
    kept = []
    for char in text:
        category = unicodedata.category(char)
        if char in "-_" or category[0] in "LN" or category == "Mn":
            kept.append(char)
        elif char == " ":
            kept.append("-")
    return "".join(kept)


def anchors(path, cache={}):
    if path not in cache:
        found, seen = set(), {}
        for _, line in text_lines(path):
            for name in HTML_ANCHOR.findall(line):
                found.add(name)
            match = HEADING.match(line)
            if not match:
                continue
            base = slug(match.group(2))
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else f"{base}-{count}")
        cache[path] = found
    return cache[path]


def links(path):
    for number, line in text_lines(path):
        definition = REFERENCE_DEFINITION.match(line)
        if definition:
            yield number, definition.group(1)
            continue
        for match in INLINE_LINK.finditer(CODE_SPAN.sub(lambda m: " " * len(m.group(0)), line)):
            yield number, match.group(1)


def check(root):
    broken = 0
    for path in markdown_files(root):
        shown = os.path.relpath(path, root)
        for number, target in links(path):
            if not target or re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target):
                continue
            file_part, _, anchor = target.partition("#")
            destination = path if not file_part else os.path.normpath(os.path.join(os.path.dirname(path), file_part))
            problem = None
            if not os.path.realpath(destination).startswith(os.path.realpath(root) + os.sep):
                problem = "leads out of the tree"
            elif not os.path.exists(destination):
                problem = "no such file"
            elif anchor:
                if not destination.endswith(".md"):
                    problem = "an anchor in a file that is not Markdown"
                elif anchor not in anchors(destination):
                    problem = f"no heading #{anchor} in {os.path.relpath(destination, root)}"
            if problem:
                print(f"{shown}:{number}: ({target}): {problem}")
                broken += 1
    return broken


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    broken = check(root)
    if broken:
        print(f"{broken} broken link(s) in the Markdown files")
        return 1
    print("every relative link and anchor of the Markdown files resolves")
    return 0


if __name__ == "__main__":
    sys.exit(main())
