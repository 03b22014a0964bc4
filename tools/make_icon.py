#!/usr/bin/python3
"""Draw Gravelin's icon: one source fanning out to three receivers.

Writes icon/gravelin.ico (16, 24, 32, 48, 64 and 256 px) and icon/gravelin.png
(256 px, for the desktop entry). Both files are committed; the build does not
run this. Needs Pillow (Debian: python3-pil):

    /usr/bin/python3 tools/make_icon.py
"""

from pathlib import Path

from PIL import Image, ImageDraw

SIZES = (16, 24, 32, 48, 64, 256)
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


def draw(size):
    big = size * SUPERSAMPLE
    image = Image.new("RGBA", (big, big), (0, 0, 0, 0))
    pen = ImageDraw.Draw(image)

    def px(v):
        return v * big

    # Rounded tile, full bleed at small sizes so no pixel is wasted.
    inset = 0.0 if size <= 24 else 0.03
    radius = 0.18 if size <= 24 else 0.20
    edge = max(SUPERSAMPLE, int(px(0.025)))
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
                width=max(SUPERSAMPLE, int(px(0.02))))

    return image.resize((size, size), Image.LANCZOS)


def main():
    root = Path(__file__).resolve().parent.parent
    images = [draw(size) for size in SIZES]
    largest = images[-1]
    # Each size is drawn on its own (not scaled from 256 px), so the small
    # ones keep thick strokes; append_images hands them to the ICO writer.
    largest.save(root / "icon" / "gravelin.ico", format="ICO",
                 sizes=[(s, s) for s in SIZES], append_images=images[:-1])
    largest.save(root / "icon" / "gravelin.png", format="PNG", optimize=True)


if __name__ == "__main__":
    main()
