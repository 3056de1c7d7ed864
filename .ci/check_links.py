#!/usr/bin/env python3
"""Checks that every relative link in the given Markdown files resolves.

    check_links.py FILE.md...

A link is a file or folder of the tree, relative to the page that links to
it, optionally with a #fragment; a fragment (also a bare "#fragment") must
name a heading of the Markdown page it points into, as GitHub makes the
heading's anchor. Links to other sites (a scheme such as https:) are not
followed. Prints each broken link as FILE:LINE and exits 1 if there is one.
"""

import os
import re
import sys

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
HEADING = re.compile(r"^ {0,3}(#{1,6})[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$")
# [text](target) and ![alt](target), the target up to a space or ")".
INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:[ \t]*<?(\S+?)>?(?:[ \t].*)?$", re.M)
CODE_SPAN = re.compile(r"(`+)(.+?)\1", re.S)
HTML_ANCHOR = re.compile(r"<a\s+(?:name|id)=\"([^\"]+)\"")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def slug(heading):
    """The anchor GitHub gives a heading: its text as shown, lower case,
    with punctuation other than "-" and "_" dropped and spaces made "-"."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # links: their text
    text = re.sub(r"<[^>]+>", "", text)  # inline HTML
    text = text.replace("`", "").replace("*", "")
    out = []
    for ch in text.lower():
        if ch == " ":
            out.append("-")
        elif ch.isalnum() or ch in "-_":
            out.append(ch)
    return "".join(out)


def prose_lines(path):
    """(line number, line) of the page outside fenced code blocks."""
    fence = None
    with open(path, encoding="utf-8") as page:
        for number, line in enumerate(page, 1):
            line = line.rstrip("\n")
            match = FENCE.match(line)
            if fence:
                if match and match.group(1)[0] == fence[0] and len(match.group(1)) >= len(fence):
                    fence = None
                continue
            if match:
                fence = match.group(1)
                continue
            yield number, line


anchors_of = {}


def anchors(path):
    """The anchors of a page's headings, numbered as GitHub numbers repeats."""
    if path not in anchors_of:
        found, seen = set(), {}
        for _, line in prose_lines(path):
            found.update(HTML_ANCHOR.findall(line))
            match = HEADING.match(line)
            if not match:
                continue
            base = slug(match.group(2))
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else f"{base}-{count}")
        anchors_of[path] = found
    return anchors_of[path]


def problem(page, target):
    """Why TARGET, linked from PAGE, does not resolve; None when it does."""
    if SCHEME.match(target):
        return None
    file_part, _, fragment = target.partition("#")
    dest = os.path.normpath(os.path.join(os.path.dirname(page), file_part)) if file_part else page
    if not os.path.exists(dest):
        return f"{dest} does not exist"
    if fragment:
        if not dest.endswith(".md"):
            return f"#{fragment} points into {dest}, which is not a Markdown page"
        if fragment not in anchors(dest):
            return f"{dest} has no heading whose anchor is #{fragment}"
    return None


def paragraphs(path):
    """(first line number, text) of each run of prose lines, so that a link
    whose text wraps onto the next line is still seen."""
    start, lines, last = None, [], None
    for number, line in prose_lines(path):
        if lines and (not line.strip() or number != last + 1):
            yield start, "\n".join(lines)
            lines = []
        if line.strip():
            if not lines:
                start = number
            lines.append(line)
        last = number
    if lines:
        yield start, "\n".join(lines)


def blank_code(match):
    """A code span's text made blank, its line breaks kept."""
    return re.sub(r"[^\n]", " ", match.group(0))


def main(pages):
    broken = checked = 0
    for page in pages:
        for start, text in paragraphs(page):
            prose = CODE_SPAN.sub(blank_code, text)
            found = [(m.start(), m.group(1)) for m in INLINE_LINK.finditer(prose)]
            found += [(m.start(), m.group(1)) for m in REFERENCE.finditer(prose)]
            for offset, target in found:
                checked += 1
                why = problem(page, target)
                if why:
                    number = start + prose.count("\n", 0, offset)
                    print(f"{page}:{number}: broken link ({target}): {why}")
                    broken += 1
    if broken:
        print(f"{broken} broken link(s)")
        return 1
    print(f"{checked} links in {len(pages)} pages resolve")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
