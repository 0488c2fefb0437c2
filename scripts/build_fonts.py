"""Builds the page's fonts from Debian's font packages: each face subset to Latin
(plus the punctuation and arrows the page writes) as WOFF2, a few symbols the faces
lack from DejaVu Sans under a new family name (its licence asks for one), and the
licence texts beside them.

    /usr/bin/python3 scripts/build_fonts.py OUT_DIR

Writes OUT_DIR/fonts/*.woff2 and OUT_DIR/fonts/licenses/*.txt. A missing source file
fails with the Debian package that holds it, so the build names what to install."""

import sys
from pathlib import Path

PACKAGES = {
    "fonts-inter": Path("/usr/share/fonts/opentype/inter"),
    "fonts-jetbrains-mono": Path("/usr/share/fonts/truetype/jetbrains-mono"),
    "fonts-dejavu-core": Path("/usr/share/fonts/truetype/dejavu"),
}

# (output name, package, source file)
FACES = [
    ("inter-400", "fonts-inter", "Inter-Regular.otf"),
    ("inter-500", "fonts-inter", "Inter-Medium.otf"),
    ("inter-600", "fonts-inter", "Inter-SemiBold.otf"),
    ("inter-700", "fonts-inter", "Inter-Bold.otf"),
    ("inter-display-600", "fonts-inter", "InterDisplay-SemiBold.otf"),
    ("inter-display-700", "fonts-inter", "InterDisplay-Bold.otf"),
    ("inter-display-800", "fonts-inter", "InterDisplay-ExtraBold.otf"),
    ("jetbrains-mono-400", "fonts-jetbrains-mono", "JetBrainsMono-Regular.ttf"),
    ("jetbrains-mono-500", "fonts-jetbrains-mono", "JetBrainsMono-Medium.ttf"),
    ("jetbrains-mono-600", "fonts-jetbrains-mono", "JetBrainsMono-SemiBold.ttf"),
]

# Basic Latin and Latin-1, the typographic punctuation (curly quotes, dashes, "…",
# "·" is in Latin-1), the euro and trade marks, arrows ("→", "↑").
LATIN = "U+0000-00FF,U+0131,U+0152-0153,U+02C6,U+02DA,U+02DC,U+2000-206F,U+20AC,U+2122,U+2190-2193,U+2212,U+FEFF,U+FFFD"
# Sparkle, the multiplication-X close mark, the check mark, the record dot and stop square.
SYMBOLS = "U+2726,U+2715,U+2713,U+25CF,U+25A0"
SYMBOL_FAMILY = "Tovalmie Symbols"

# Debian's copyright file of each package; Apache-2.0 is only named there, so its text
# is added from the system's common licences.
LICENSES = [
    ("inter-LICENSE.txt", "fonts-inter", True),
    ("jetbrains-mono-LICENSE.txt", "fonts-jetbrains-mono", True),
    ("tovalmie-symbols-LICENSE.txt", "fonts-dejavu-core", False),
]
APACHE = Path("/usr/share/common-licenses/Apache-2.0")


def source(package, name):
    path = PACKAGES[package] / name
    if not path.is_file():
        sys.exit(f"build_fonts: {path} is missing: install the Debian package {package}")
    return path


def subset(src, out, unicodes, rename=None):
    from fontTools import subset as ft_subset
    from fontTools.ttLib import TTFont

    options = ft_subset.Options()
    options.flavor = "woff2"
    options.layout_features = ["*"]
    options.name_IDs = ["*"]
    options.drop_tables += ["FFTM"]
    font = TTFont(src)
    subsetter = ft_subset.Subsetter(options)
    subsetter.populate(unicodes=ft_subset.parse_unicodes(unicodes))
    subsetter.subset(font)
    if rename:
        names = font["name"]
        for record in list(names.names):
            if record.nameID in (1, 16):
                record.string = rename
            elif record.nameID == 4:
                record.string = rename
            elif record.nameID == 6:
                record.string = rename.replace(" ", "")
            elif record.nameID == 3:
                record.string = rename + " Subset"
    font.flavor = "woff2"
    font.save(out)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: build_fonts.py OUT_DIR")
    try:
        import brotli  # noqa: F401  (WOFF2 compression)
        import fontTools  # noqa: F401
    except ImportError as error:
        sys.exit(f"build_fonts: {error.name} is missing: install the Debian packages python3-fonttools and python3-brotli")
    fonts = Path(sys.argv[1]) / "fonts"
    (fonts / "licenses").mkdir(parents=True, exist_ok=True)
    for out, package, name in FACES:
        subset(source(package, name), fonts / f"{out}.woff2", LATIN)
    subset(source("fonts-dejavu-core", "DejaVuSans.ttf"), fonts / "tovalmie-symbols.woff2", SYMBOLS, SYMBOL_FAMILY)
    for out, package, apache in LICENSES:
        text = Path(f"/usr/share/doc/{package}/copyright")
        if not text.is_file():
            sys.exit(f"build_fonts: {text} is missing: install the Debian package {package}")
        note = ""
        if package == "fonts-dejavu-core":
            note = (f"\"{SYMBOL_FAMILY}\" is a subset of DejaVu Sans, renamed as the licence below asks.\n\n")
        body = note + text.read_text(encoding="utf-8")
        if apache and APACHE.is_file():
            body += "\n\n---- " + str(APACHE) + "\n\n" + APACHE.read_text(encoding="utf-8")
        (fonts / "licenses" / out).write_text(body, encoding="utf-8")


main()
