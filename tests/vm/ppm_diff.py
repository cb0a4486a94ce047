#!/usr/bin/env python3
"""ppm_diff.py A.ppm B.ppm: prints how many pixels differ; exit 0 when none."""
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


wa, ha, a = read(sys.argv[1])
wb, hb, b = read(sys.argv[2])
if (wa, ha) != (wb, hb):
    print(f"sizes differ: {wa}x{ha} against {wb}x{hb}")
    sys.exit(1)
diff = sum(1 for i in range(0, len(a), 3) if a[i:i + 3] != b[i:i + 3])
print(f"{diff} of {wa * ha} pixels apart")
sys.exit(0 if diff == 0 else 1)
