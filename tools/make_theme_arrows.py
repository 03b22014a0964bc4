#!/usr/bin/python3
"""Draw the small chevrons the style sheets use (combo drop-down, tree branches).

A style sheet that gives a combo box its own border no longer gets the
widget style's arrow, so each theme ships its own, in its own text colour.
Writes app/themes/{dark,light}/arrow-{down,right}[-disabled][@2x].png; the
files are committed and the build does not run this. Needs Pillow (Debian:
python3-pil):

    /usr/bin/python3 tools/make_theme_arrows.py
"""

from pathlib import Path

from PIL import Image, ImageDraw

SUPERSAMPLE = 8

# theme: (normal, disabled); keep in step with the text colours of the sheets.
COLOURS = {
    "dark": ((0xc5, 0xca, 0xd1, 255), (0x6b, 0x72, 0x7c, 255)),
    "light": ((0x3d, 0x44, 0x4c, 255), (0x9b, 0xa2, 0xab, 255)),
}

# Chevron points in a 10 x 6 box (down); right is the same turned.
DOWN = [(1.0, 1.0), (5.0, 5.0), (9.0, 1.0)]
STROKE = 1.6


def chevron(points, size, colour, scale):
    w, h = size
    big = Image.new("RGBA", (w * scale * SUPERSAMPLE, h * scale * SUPERSAMPLE), (0, 0, 0, 0))
    pen = ImageDraw.Draw(big)
    k = scale * SUPERSAMPLE
    pen.line([(x * k, y * k) for x, y in points], fill=colour,
             width=int(STROKE * k), joint="curve")
    radius = STROKE * k / 2
    for x, y in (points[0], points[-1]):
        pen.ellipse([x * k - radius, y * k - radius, x * k + radius, y * k + radius], fill=colour)
    return big.resize((w * scale, h * scale), Image.LANCZOS)


def main():
    root = Path(__file__).resolve().parent.parent / "app" / "themes"
    right = [(y, x) for x, y in DOWN]
    for theme, (normal, disabled) in COLOURS.items():
        folder = root / theme
        folder.mkdir(exist_ok=True)
        for scale, suffix in ((1, ""), (2, "@2x")):
            chevron(DOWN, (10, 6), normal, scale).save(folder / f"arrow-down{suffix}.png")
            chevron(DOWN, (10, 6), disabled, scale).save(folder / f"arrow-down-disabled{suffix}.png")
            chevron(right, (6, 10), normal, scale).save(folder / f"arrow-right{suffix}.png")


if __name__ == "__main__":
    main()
