#!/usr/bin/env python3
"""ppm_diff.py A.ppm B.ppm [CURSOR [X Y]]: prints how many pixels differ and
the box they lie in; exit 0 when none. CURSOR (as qmesh-kms-probe writes it)
is the picture of the pointer the kernel shows on its own plane, drawn over
B first (QEMU's image leaves it out): at X,Y when given (where the kernel's
own state has it), else where the probe read it; "none" draws nothing."""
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


def draw_cursor(w, h, pix, path, at=None):
    """Premultiplied ARGB over the picture, as a display engine blends it."""
    with open(path, "rb") as f:
        data = f.read()
    head, _, words = data.partition(b"\n")
    if head == b"none":
        return pix
    x0, y0, cw, ch = map(int, head.split())
    if at is not None:
        x0, y0 = at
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
at = (int(sys.argv[4]), int(sys.argv[5])) if len(sys.argv) > 5 else None
if len(sys.argv) > 3:
    b = draw_cursor(wb, hb, b, sys.argv[3], at)
if (wa, ha) != (wb, hb):
    print(f"sizes differ: {wa}x{ha} against {wb}x{hb}")
    sys.exit(1)
if a == b:
    print(f"0 of {wa * ha} pixels apart")
    sys.exit(0)
diff, x0, y0, x1, y1 = 0, wa, ha, -1, -1
for i in range(0, len(a), 3):
    if a[i:i + 3] != b[i:i + 3]:
        diff += 1
        x, y = (i // 3) % wa, (i // 3) // wa
        x0, y0, x1, y1 = min(x0, x), min(y0, y), max(x1, x), max(y1, y)
print(f"{diff} of {wa * ha} pixels apart, in the box {x0},{y0}-{x1},{y1}")
sys.exit(1)
