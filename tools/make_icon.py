#!/usr/bin/python3
"""Draw Gravelin's icon: one source fanning out to three receivers.

Writes icon/gravelin.ico (16, 24, 32, 48, 64 and 256 px, built into the
program), icon/gravelin.png (256 px) and, for the desktop's icon theme,
icon/hicolor/<N>x<N>/apps/gravelin.png (16 to 256 px) with
icon/hicolor/scalable/apps/gravelin.svg. Every file is committed; the build
does not run this. Needs Pillow (Debian: python3-pil):

    /usr/bin/python3 tools/make_icon.py
"""

from pathlib import Path

from PIL import Image, ImageDraw

SIZES = (16, 24, 32, 48, 64, 256)
THEME_SIZES = (16, 24, 32, 48, 64, 128, 256)
SUPERSAMPLE = 8

TILE = (33, 101, 168, 255)       # deep blue tile
TILE_EDGE = (20, 70, 122, 255)
LINE = (255, 255, 255, 255)
SOURCE = (255, 193, 7, 255)      # amber: the sender
RECEIVER = (255, 255, 255, 255)


def geometry(size):
    """Positions in a unit square. Below 32 px the strokes are set in whole
    pixels (thin lines, fat dots), or the receivers run into the lines."""
    if size <= 24:
        unit = 1.0 / size
        source = (0.27, 0.50)
        receivers = [(0.77, 0.20), (0.77, 0.50), (0.77, 0.80)]
        scale = size / 16
        return source, receivers, 2.6 * scale * unit, 1.9 * scale * unit, 1.2 * scale * unit, False
    source = (0.26, 0.50)
    receivers = [(0.76, 0.22), (0.76, 0.50), (0.76, 0.78)]
    return source, receivers, 0.13, 0.095, 0.06, True


def tile_shape(size):
    """Inset and corner radius of the tile, in a unit square: full bleed at
    small sizes so no pixel is wasted."""
    if size <= 24:
        return 0.0, 0.18
    return 0.03, 0.20


EDGE = 0.025        # width of the darker rim of the tile
SOURCE_RING = 0.02  # width of the dark ring around the sender


def draw(size):
    big = size * SUPERSAMPLE
    image = Image.new("RGBA", (big, big), (0, 0, 0, 0))
    pen = ImageDraw.Draw(image)

    def px(v):
        return v * big

    inset, radius = tile_shape(size)
    edge = max(SUPERSAMPLE, int(px(EDGE)))
    pen.rounded_rectangle(
        [px(inset), px(inset), px(1 - inset) - 1, px(1 - inset) - 1],
        radius=px(radius), fill=TILE_EDGE)
    pen.rounded_rectangle(
        [px(inset) + edge, px(inset) + edge, px(1 - inset) - 1 - edge, px(1 - inset) - 1 - edge],
        radius=px(radius) - edge, fill=TILE)

    source, receivers, source_r, receiver_r, line_w, ring = geometry(size)
    width = max(SUPERSAMPLE, int(px(line_w)))
    for rx, ry in receivers:
        pen.line([px(source[0]), px(source[1]), px(rx), px(ry)], fill=LINE, width=width)

    for rx, ry in receivers:
        pen.ellipse([px(rx - receiver_r), px(ry - receiver_r), px(rx + receiver_r), px(ry + receiver_r)],
                    fill=RECEIVER)
    pen.ellipse([px(source[0] - source_r), px(source[1] - source_r),
                 px(source[0] + source_r), px(source[1] + source_r)],
                fill=SOURCE, outline=TILE_EDGE if ring else None,
                width=max(SUPERSAMPLE, int(px(SOURCE_RING))))

    return image.resize((size, size), Image.LANCZOS)


def hex_colour(rgba):
    return "#{:02x}{:02x}{:02x}".format(*rgba[:3])


def svg(side=256):
    """The large-size drawing as SVG, from the same geometry as the bitmaps.
    Pillow draws an outline inside the shape's box, so the ring's stroke is
    centred half its width inside the sender's radius."""
    inset, radius = tile_shape(side)
    source, receivers, source_r, receiver_r, line_w, _ = geometry(side)

    def n(v):
        return f"{v * side:.2f}".rstrip("0").rstrip(".")

    lines = "\n".join(
        f'    <line x1="{n(source[0])}" y1="{n(source[1])}" x2="{n(rx)}" y2="{n(ry)}"/>'
        for rx, ry in receivers)
    dots = "\n".join(
        f'  <circle cx="{n(rx)}" cy="{n(ry)}" r="{n(receiver_r)}" fill="{hex_colour(RECEIVER)}"/>'
        for rx, ry in receivers)
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="{side}" height="{side}" viewBox="0 0 {side} {side}">
  <title>Gravelin</title>
  <rect x="{n(inset)}" y="{n(inset)}" width="{n(1 - 2 * inset)}" height="{n(1 - 2 * inset)}" rx="{n(radius)}" fill="{hex_colour(TILE_EDGE)}"/>
  <rect x="{n(inset + EDGE)}" y="{n(inset + EDGE)}" width="{n(1 - 2 * inset - 2 * EDGE)}" height="{n(1 - 2 * inset - 2 * EDGE)}" rx="{n(radius - EDGE)}" fill="{hex_colour(TILE)}"/>
  <g stroke="{hex_colour(LINE)}" stroke-width="{n(line_w)}">
{lines}
  </g>
{dots}
  <circle cx="{n(source[0])}" cy="{n(source[1])}" r="{n(source_r - SOURCE_RING / 2)}" fill="{hex_colour(SOURCE)}" stroke="{hex_colour(TILE_EDGE)}" stroke-width="{n(SOURCE_RING)}"/>
</svg>
"""


def main():
    root = Path(__file__).resolve().parent.parent
    images = [draw(size) for size in SIZES]
    largest = images[-1]
    # Each size is drawn on its own (not scaled from 256 px), so the small
    # ones keep thick strokes; append_images hands them to the ICO writer.
    largest.save(root / "icon" / "gravelin.ico", format="ICO",
                 sizes=[(s, s) for s in SIZES], append_images=images[:-1])
    largest.save(root / "icon" / "gravelin.png", format="PNG", optimize=True)

    theme = root / "icon" / "hicolor"
    for size in THEME_SIZES:
        folder = theme / f"{size}x{size}" / "apps"
        folder.mkdir(parents=True, exist_ok=True)
        draw(size).save(folder / "gravelin.png", format="PNG", optimize=True)
    scalable = theme / "scalable" / "apps"
    scalable.mkdir(parents=True, exist_ok=True)
    (scalable / "gravelin.svg").write_text(svg(), encoding="utf-8")


if __name__ == "__main__":
    main()
