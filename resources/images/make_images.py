#!/usr/bin/python3
"""Draws Quillbox's button images (this folder) and the executable's icon (../quillbox.ico).

The PNGs and the icon are committed; run this again after changing a picture:

    /usr/bin/python3 resources/images/make_images.py

Needs Debian's python3-pil. Every picture is drawn at four times its size and scaled down, which gives smooth
edges. The buttons show their images at 20 x 20 pixels, so the shapes are bold, with few details, in one palette:
reds for the folder commands and help, green for hiding.
"""

import math
import os

from PIL import Image, ImageDraw

SCALE = 4

RED = (229, 57, 53, 255)
ORANGE_RED = (244, 81, 30, 255)
CORAL_RED = (238, 86, 74, 255)
PALE_PINK = (249, 182, 186, 255)
GREEN = (56, 158, 72, 255)
DARK_GREEN = (39, 125, 56, 255)
ORANGE = (255, 152, 0, 255)
WHITE = (255, 255, 255, 255)
CLEAR = (0, 0, 0, 0)

HERE = os.path.dirname(os.path.abspath(__file__))


class Canvas:
    """A transparent RGBA picture addressed in final-size coordinates, drawn SCALE times larger."""

    def __init__(self, width, height):
        self.width = width
        self.height = height
        self.image = Image.new("RGBA", (width * SCALE, height * SCALE), CLEAR)
        self.draw = ImageDraw.Draw(self.image)

    @staticmethod
    def s(*values):
        return [v * SCALE for v in values]

    def disc(self, cx, cy, r, fill):
        self.draw.ellipse(self.s(cx - r, cy - r, cx + r, cy + r), fill=fill)

    def ring(self, cx, cy, r, width, fill):
        self.draw.ellipse(self.s(cx - r, cy - r, cx + r, cy + r), outline=fill, width=round(width * SCALE))

    def rounded(self, x0, y0, x1, y1, radius, fill):
        self.draw.rounded_rectangle(self.s(x0, y0, x1, y1), radius=radius * SCALE, fill=fill)

    def stroke(self, points, width, fill):
        """A polyline with round caps and joins."""
        scaled = [(x * SCALE, y * SCALE) for x, y in points]
        self.draw.line(scaled, fill=fill, width=round(width * SCALE))
        for x, y in points:
            self.disc(x, y, width / 2, fill)

    def arc(self, cx, cy, r, start, end, width, fill):
        """A circular arc of the given stroke width, centred on radius r, with round caps.

        Angles in degrees, clockwise from three o'clock (the y axis points down).
        """
        outer = r + width / 2
        self.draw.arc(self.s(cx - outer, cy - outer, cx + outer, cy + outer), start, end, fill=fill,
                      width=round(width * SCALE))
        for angle in (start, end):
            a = math.radians(angle)
            self.disc(cx + r * math.cos(a), cy + r * math.sin(a), width / 2, fill)

    def polygon(self, points, fill):
        self.draw.polygon([(x * SCALE, y * SCALE) for x, y in points], fill=fill)

    def finish(self):
        return self.image.resize((self.width, self.height), Image.Resampling.LANCZOS)


def almond(cx, cy, half_width, half_height, steps=48):
    """Outline of an eye: the lens between two circular arcs through the corners (cx +- half_width, cy)."""
    a, h = half_width, half_height
    k = (a * a - h * h) / (2 * h)  # distance from the eye's centre to each arc's centre
    radius = k + h
    spread = math.asin(a / radius)
    points = []
    for i in range(steps + 1):  # upper lid, left to right
        t = -spread + 2 * spread * i / steps
        points.append((cx + radius * math.sin(t), cy + k - radius * math.cos(t)))
    for i in range(1, steps):  # lower lid, right to left
        t = spread - 2 * spread * i / steps
        points.append((cx + radius * math.sin(t), cy - k + radius * math.cos(t)))
    return points


def draw_eye(c, cx, cy, half_width, half_height, colour):
    c.polygon(almond(cx, cy, half_width, half_height), colour)
    c.polygon(almond(cx, cy, half_width - 20, half_height - 17), WHITE)
    c.disc(cx, cy, half_height * 0.6, colour)
    c.disc(cx + half_height * 0.22, cy - half_height * 0.22, half_height * 0.18, WHITE)


def select_folder():
    """A check mark in an orange-red disc."""
    c = Canvas(200, 200)
    c.disc(100, 100, 96, ORANGE_RED)
    c.stroke([(56, 104), (86, 134), (146, 72)], 24, WHITE)
    return c.finish()


def encrypt():
    """A coral-red padlock with a pale pink shackle and keyhole ring."""
    c = Canvas(200, 200)
    c.arc(100, 76, 44, 180, 360, 28, PALE_PINK)
    c.stroke([(56, 76), (56, 100)], 28, PALE_PINK)
    c.stroke([(144, 76), (144, 100)], 28, PALE_PINK)
    c.rounded(26, 88, 174, 194, 22, CORAL_RED)
    c.ring(100, 140, 27, 10, PALE_PINK)
    c.disc(100, 133, 9, PALE_PINK)
    c.polygon([(95, 136), (105, 136), (108, 156), (92, 156)], PALE_PINK)
    return c.finish()


def decrypt():
    """A white key on a red rounded square that overlaps a pale pink rounded square behind it."""
    c = Canvas(200, 200)
    c.rounded(58, 6, 194, 142, 26, PALE_PINK)
    c.rounded(6, 50, 154, 194, 26, RED)

    # The key, drawn level on its own layer and turned so that it points down to the right.
    key = Canvas(200, 200)
    key.ring(52, 100, 20, 14, WHITE)
    key.stroke([(72, 100), (150, 100)], 15, WHITE)
    key.stroke([(132, 100), (132, 124)], 14, WHITE)
    key.stroke([(150, 100), (150, 118)], 14, WHITE)
    turned = key.image.rotate(-40, resample=Image.Resampling.BICUBIC, center=(100 * SCALE, 100 * SCALE))
    # Centre the key on the red square (its centre is at 80, 122).
    c.image.alpha_composite(turned, dest=(-20 * SCALE, 22 * SCALE))
    return c.finish()


def help_image():
    """A question mark in a red disc."""
    c = Canvas(200, 200)
    c.disc(100, 100, 96, RED)
    c.arc(100, 78, 30, 180, 40, 22, WHITE)
    c.stroke([(100 + 30 * math.cos(math.radians(40)), 78 + 30 * math.sin(math.radians(40))), (100, 112), (100, 124)], 22,
             WHITE)
    c.disc(100, 156, 14, WHITE)
    return c.finish()


def hide():
    """A green eye struck through by a diagonal line."""
    c = Canvas(200, 167)
    draw_eye(c, 100, 84, 94, 56, GREEN)
    line = [(30, 152), (170, 15)]
    # A transparent gap on both sides of the line keeps it readable against the eye at small sizes.
    scaled = [(x * SCALE, y * SCALE) for x, y in line]
    c.draw.line(scaled, fill=CLEAR, width=40 * SCALE)
    c.stroke(line, 16, GREEN)
    return c.finish()


def show():
    """A red eye on a pale pink disc."""
    c = Canvas(200, 200)
    c.disc(100, 100, 98, PALE_PINK)
    draw_eye(c, 100, 100, 84, 50, RED)
    return c.finish()


def program_icon():
    """A green folder with an orange sheet behind it and a white padlock on its front."""
    c = Canvas(128, 128)
    # Back of the folder with its tab.
    c.rounded(8, 18, 56, 40, 6, DARK_GREEN)
    c.rounded(8, 28, 120, 112, 8, DARK_GREEN)
    # The sheet sticks out above the front.
    sheet = Canvas(128, 128)
    sheet.rounded(26, 14, 106, 90, 4, ORANGE)
    sheet.stroke([(38, 30), (92, 30)], 5, (255, 224, 178, 255))
    sheet.stroke([(38, 42), (84, 42)], 5, (255, 224, 178, 255))
    c.image.alpha_composite(sheet.image.rotate(-6, resample=Image.Resampling.BICUBIC,
                                               center=(64 * SCALE, 60 * SCALE)))
    # Front of the folder.
    c.rounded(4, 46, 124, 116, 9, GREEN)
    # The padlock.
    c.arc(64, 70, 11, 180, 360, 6, WHITE)
    c.stroke([(53, 70), (53, 76)], 6, WHITE)
    c.stroke([(75, 70), (75, 76)], 6, WHITE)
    c.rounded(45, 74, 83, 104, 5, WHITE)
    c.disc(64, 86, 4.5, GREEN)
    c.polygon([(62, 87), (66, 87), (67.5, 97), (60.5, 97)], GREEN)
    return c.finish()


def save_png(image, name):
    assert image.mode == "RGBA"
    image.save(os.path.join(HERE, name), format="PNG", optimize=True)


def main():
    save_png(select_folder(), "xuanze2.png")
    save_png(encrypt(), "jiami.png")
    save_png(decrypt(), "PDFjiemi-01.png")
    save_png(help_image(), "bangzhu.png")
    save_png(hide(), "yincang.png")
    save_png(show(), "xianshi.png")
    # One 128 x 128 image, stored as a 32-bit bitmap (not PNG) so that every Windows version and Qt's ico reader
    # take it.
    program_icon().save(os.path.join(HERE, os.pardir, "quillbox.ico"), format="ICO", sizes=[(128, 128)],
                        bitmap_format="bmp")


if __name__ == "__main__":
    main()
