#!/usr/bin/env python3
"""Draws the conversation view's two pictures as GIF files.

    IM_INFO.GIF     the icon before file-transfer notices: a blue disc with
                    a white "i" (16 x 16)
    sendingBmp.gif  the placeholder of a picture still on its way: eight
                    dots going round (32 x 32, animated)

Run it in this folder to draw them again: python3 draw_images.py
Shapes are computed with 4 x 4 supersampling and blended against white;
GIF keeps one fully transparent colour for the background.
"""
import math
import struct

SS = 4  # supersampling per axis


def lzw_encode(indices, min_code_size):
    """GIF's variable-length LZW, as a list of bytes."""
    clear = 1 << min_code_size
    end = clear + 1
    out = bytearray()
    bits = 0
    nbits = 0
    code_size = min_code_size + 1

    def emit(code):
        nonlocal bits, nbits
        bits |= code << nbits
        nbits += code_size
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8

    table = {(i,): i for i in range(clear)}
    next_code = end + 1
    emit(clear)
    current = ()
    for index in indices:
        candidate = current + (index,)
        if candidate in table:
            current = candidate
            continue
        emit(table[current])
        if next_code < 4096:
            table[candidate] = next_code
            next_code += 1
            if next_code - 1 == (1 << code_size) and code_size < 12:
                code_size += 1
        else:
            emit(clear)
            table = {(i,): i for i in range(clear)}
            next_code = end + 1
            code_size = min_code_size + 1
        current = (index,)
    if current:
        emit(table[current])
    emit(end)
    if nbits:
        out.append(bits & 0xFF)
    return bytes(out)


def sub_blocks(data):
    out = bytearray()
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        out.append(len(chunk))
        out += chunk
    out.append(0)
    return bytes(out)


def write_gif(path, width, height, palette, frames, delay_cs=0):
    """palette: list of (r, g, b), index 0 transparent; frames: lists of indices."""
    size_bits = max(1, math.ceil(math.log2(max(2, len(palette)))))
    palette = palette + [(0, 0, 0)] * ((1 << size_bits) - len(palette))
    out = bytearray(b"GIF89a")
    out += struct.pack("<HHBBB", width, height, 0x80 | (size_bits - 1), 0, 0)
    for r, g, b in palette:
        out += bytes((r, g, b))
    if len(frames) > 1:
        out += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"  # loop for ever
    min_code_size = max(2, size_bits)
    for frame in frames:
        # Graphic control: dispose to background, transparent index 0.
        out += b"\x21\xF9\x04" + bytes((0x09,)) + struct.pack("<H", delay_cs) + b"\x00\x00"
        out += b"\x2C" + struct.pack("<HHHHB", 0, 0, width, height, 0)
        out.append(min_code_size)
        out += sub_blocks(lzw_encode(frame, min_code_size))
    out += b"\x3B"
    with open(path, "wb") as f:
        f.write(out)


def render(width, height, shade):
    """shade(x, y) -> (r, g, b, coverage) at a sample point; returns rows of
    (r, g, b, coverage) per pixel, averaged over the samples."""
    pixels = []
    for py in range(height):
        for px in range(width):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    r, g, b, a = shade(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SS * SS
            cov = acc[3] / n
            if cov > 0:
                pixels.append((acc[0] / acc[3], acc[1] / acc[3], acc[2] / acc[3], cov))
            else:
                pixels.append((0, 0, 0, 0))
    return pixels


def quantise(pixel_lists, levels):
    """Maps pixels onto a palette: index 0 transparent, then the colours met,
    blended against white by coverage and rounded to `levels` steps."""
    palette = [(255, 255, 255)]
    lookup = {}
    frames = []
    step = 255 / (levels - 1)
    for pixels in pixel_lists:
        frame = []
        for r, g, b, cov in pixels:
            if cov < 0.08:
                frame.append(0)
                continue
            blended = tuple(int(round(round((c * cov + 255 * (1 - cov)) / step) * step)) for c in (r, g, b))
            if blended not in lookup:
                lookup[blended] = len(palette)
                palette.append(blended)
            frame.append(lookup[blended])
        frames.append(frame)
    if len(palette) > 256:
        raise SystemExit("too many colours: %d" % len(palette))
    return palette, frames


def info_icon():
    size = 16
    blue = (0x3A, 0x6F, 0xD8)
    white = (255, 255, 255)

    def shade(x, y):
        cx = cy = size / 2
        d = math.hypot(x - cx, y - cy)
        if d > 7.4:
            return (0, 0, 0, 0)
        dot = math.hypot(x - cx, y - 4.6) <= 1.25
        stem = abs(x - cx) <= 1.05 and 6.8 <= y <= 12.2
        return (*(white if dot or stem else blue), 1)

    return render(size, size, shade)


def spinner_frames():
    size, count = 32, 8
    frames = []
    for f in range(count):
        def shade(x, y, f=f):
            for i in range(count):
                angle = 2 * math.pi * i / count - math.pi / 2
                dx, dy = 16 + 10 * math.cos(angle), 16 + 10 * math.sin(angle)
                if math.hypot(x - dx, y - dy) <= 3.0:
                    # The newest dot is darkest; older ones fade.
                    age = (f - i) % count
                    grey = int(0x40 + age * (0xD0 - 0x40) / (count - 1))
                    return (grey, grey, min(255, grey + 0x18), 1)
            return (0, 0, 0, 0)
        frames.append(render(size, size, shade))
    return frames


if __name__ == "__main__":
    palette, frames = quantise([info_icon()], 32)
    write_gif("IM_INFO.GIF", 16, 16, palette, frames)
    palette, frames = quantise(spinner_frames(), 16)
    write_gif("sendingBmp.gif", 32, 32, palette, frames, delay_cs=10)
