#!/usr/bin/python3
"""Makes resources/fonts/ImpressBT.ttf, the launcher's interface font, from Comfortaa Bold.

Comfortaa is under the SIL Open Font License 1.1 with the Reserved Font Name "Comfortaa", so the
modified copy carries a name of its own and keeps the copyright notice and the licence beside it.

Needs the Debian packages fonts-comfortaa (made with 3.001-3) and python3-fonttools:
    apt-get install fonts-comfortaa python3-fonttools
    tools/font/make-impressbt.py            # writes into resources/fonts/ of this checkout
"""

import gzip
import os
import sys

from fontTools.ttLib import TTFont

SOURCE = "/usr/share/fonts/truetype/comfortaa/Comfortaa-Bold.ttf"
LICENCE = "/usr/share/doc/fonts-comfortaa/OFL.txt.gz"
FAMILY = "ImpressBT"
STYLE = "Regular"
POSTSCRIPT = FAMILY + "-" + STYLE


def rename(font):
    version = font["name"].getDebugName(5) or "Version 1.0"
    values = {
        1: FAMILY,
        2: STYLE,
        3: "%s;%s;Brindlemoor" % (version.replace("Version ", ""), POSTSCRIPT),
        4: "%s %s" % (FAMILY, STYLE),
        6: POSTSCRIPT,
        10: "Modified Version of Comfortaa Bold (%s): renamed and marked as the regular face." % version,
    }
    name = font["name"]
    # Typographic and WWS names would still carry the reserved name.
    name.names = [r for r in name.names if r.nameID not in (16, 17, 18, 21, 22)]
    for name_id, text in values.items():
        name.removeNames(nameID=name_id)
        name.setName(text, name_id, 1, 0, 0)
        name.setName(text, name_id, 3, 1, 0x409)
    for record in name.names:
        # The copyright notice and the description may name the original; no name the user sees may.
        if record.nameID not in (0, 10) and "Comfortaa" in record.toUnicode():
            sys.exit("reserved name left in name record %d" % record.nameID)


def mark_regular(font):
    os2 = font["OS/2"]
    os2.usWeightClass = 400
    os2.fsSelection = (os2.fsSelection & ~0x21) | 0x40  # not bold, not italic: regular
    font["head"].macStyle = 0


def main():
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "resources", "fonts")
    font = TTFont(SOURCE, recalcTimestamp=False)
    if "glyf" not in font:
        sys.exit("%s has no TrueType outlines" % SOURCE)
    # The digital signature no longer matches once the names change.
    if "DSIG" in font:
        del font["DSIG"]
    rename(font)
    mark_regular(font)
    os.makedirs(out_dir, exist_ok=True)
    font.save(os.path.join(out_dir, FAMILY + ".ttf"))
    with gzip.open(LICENCE, "rb") as src, open(os.path.join(out_dir, "OFL.txt"), "wb") as dst:
        dst.write(src.read())


if __name__ == "__main__":
    main()
