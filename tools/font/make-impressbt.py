#!/usr/bin/python3
"""Makes resources/fonts/ImpressBT.ttf, the launcher's interface font, from Eurofurence Bold.

Eurofurence is under the SIL Open Font License 1.1 (no Reserved Font Name). The modified copy carries
a family name of its own and keeps the copyright notice and the licence beside it (OFL.txt).
Eurofurence is narrow for a rounded face, so the fixed-width labels of the windows hold their texts.

Needs the Debian packages fonts-eurofurence (made with 4.0-3) and python3-fonttools:
    apt-get install fonts-eurofurence python3-fonttools
    tools/font/make-impressbt.py            # writes into resources/fonts/ of this checkout
"""

import os
import sys

from fontTools.ttLib import TTFont

SOURCE = "/usr/share/fonts/truetype/eurofurence/eurof75.ttf"
COPYRIGHT = "/usr/share/doc/fonts-eurofurence/copyright"
FAMILY = "ImpressBT"
STYLE = "Regular"
POSTSCRIPT = FAMILY + "-" + STYLE


def rename(font):
    version = font["name"].getDebugName(5) or "1.0"
    values = {
        1: FAMILY,
        2: STYLE,
        3: "%s;%s;Brindlemoor" % (version, POSTSCRIPT),
        4: "%s %s" % (FAMILY, STYLE),
        6: POSTSCRIPT,
        10: "Modified Version of eurofurence bold %s: renamed and marked as the regular face." % version,
    }
    name = font["name"]
    # Typographic and WWS names would still carry the old family.
    name.names = [r for r in name.names if r.nameID not in (16, 17, 18, 21, 22)]
    for name_id, text in values.items():
        name.removeNames(nameID=name_id)
        name.setName(text, name_id, 1, 0, 0)
        name.setName(text, name_id, 3, 1, 0x409)
    for record in name.names:
        # The copyright notice and the description may name the original; no name the user sees does.
        if record.nameID not in (0, 10) and "eurofurence" in record.toUnicode().lower():
            sys.exit("old family name left in name record %d" % record.nameID)


def mark_regular(font):
    os2 = font["OS/2"]
    os2.usWeightClass = 400
    os2.fsSelection = (os2.fsSelection & ~0x21) | 0x40  # not bold, not italic: regular
    font["head"].macStyle = 0


def licence_text():
    """The copyright line and the licence of the fonts, from the package's machine-readable copyright."""
    with open(COPYRIGHT, encoding="utf-8") as f:
        paragraphs = f.read().split("\n\n")
    for paragraph in paragraphs:
        lines = paragraph.splitlines()
        if lines and lines[0].strip() == "Files: *":
            break
    else:
        sys.exit("no licence paragraph in " + COPYRIGHT)
    out = []
    for line in lines:
        if line.startswith("Copyright:"):
            out.append("Copyright (c) " + line.split(":", 1)[1].strip())
            out.append("")
        elif line.startswith(" "):
            out.append("" if line.strip() == "." else line[1:])
    return "\n".join(out) + "\n"


def main():
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "resources", "fonts")
    font = TTFont(SOURCE, recalcTimestamp=False)
    if "glyf" not in font:
        sys.exit("%s has no TrueType outlines" % SOURCE)
    rename(font)
    mark_regular(font)
    os.makedirs(out_dir, exist_ok=True)
    font.save(os.path.join(out_dir, FAMILY + ".ttf"))
    with open(os.path.join(out_dir, "OFL.txt"), "w", encoding="utf-8") as f:
        f.write(licence_text())


if __name__ == "__main__":
    main()
