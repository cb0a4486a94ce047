#!/usr/bin/env python3
"""ppm_diff.py A.ppm B.ppm [CURSOR]: prints how many pixels differ; exit 0
when none. CURSOR (as qmesh-kms-probe writes it) is the pointer the kernel
shows on its own plane, drawn over B first: QEMU's image leaves it out."""
import struct
import sys


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    if fields[0] != b"P6" or fields[3] != b"255":
        sys.exit(f"{path}: not an 8-bit P6 image")
    w, h = int(fields[1]), int(fields[2])
    pix = data[pos + 1:pos + 1 + 3 * w * h]
    if len(pix) != 3 * w * h:
        sys.exit(f"{path}: short image")
    return w, h, pix


def draw_cursor(w, h, pix, path):
    """Premultiplied ARGB over the picture, as a display engine blends it."""
    with open(path, "rb") as f:
        data = f.read()
    head, _, words = data.partition(b"\n")
    if head == b"none":
        return pix
    x0, y0, cw, ch = map(int, head.split())
    if len(words) != 4 * cw * ch:
        sys.exit(f"{path}: short cursor")
    argb = struct.unpack(f"<{cw * ch}I", words)
    out = bytearray(pix)
    for y in range(max(0, y0), min(h, y0 + ch)):
        for x in range(max(0, x0), min(w, x0 + cw)):
            p = argb[(y - y0) * cw + (x - x0)]
            if p == 0:
                continue
            a = p >> 24
            i = 3 * (y * w + x)
            for k, shift in enumerate((16, 8, 0)):  # red, green, blue
                out[i + k] = min(255, ((p >> shift) & 0xFF) + (out[i + k] * (255 - a) + 127) // 255)
    return bytes(out)


wa, ha, a = read(sys.argv[1])
wb, hb, b = read(sys.argv[2])
if len(sys.argv) > 3:
    b = draw_cursor(wb, hb, b, sys.argv[3])
if (wa, ha) != (wb, hb):
    print(f"sizes differ: {wa}x{ha} against {wb}x{hb}")
    sys.exit(1)
diff = 0 if a == b else sum(1 for i in range(0, len(a), 3) if a[i:i + 3] != b[i:i + 3])
print(f"{diff} of {wa * ha} pixels apart")
sys.exit(0 if diff == 0 else 1)
