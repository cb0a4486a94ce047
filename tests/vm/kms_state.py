#!/usr/bin/env python3
"""kms_state.py cursor STATE: where the kernel's own atomic state (debugfs'
dri/N/state, as read in the machine) shows the pointer: "X Y W H" of the
cursor plane on the screen, or "none" when no plane shows one.

The state lists each plane ("plane[34]: plane-1") with its CRTC, its
framebuffer (0 for none, else its size among the framebuffer's lines) and
"crtc-pos=WxH+X+Y". It does not name a plane's type: the pointer's plane is
the one with a framebuffer on a CRTC that is not the screen's picture (not
placed at +0+0 over the whole mode) and no larger than a cursor (512x512)."""
import re
import sys

POS = re.compile(r"^crtc-pos=(\d+)x(\d+)([+-]\d+)([+-]\d+)$")


def planes(text):
    out, cur = [], None
    for line in text.splitlines():
        m = re.match(r"^plane\[(\d+)\]: (.*)$", line)
        if m:
            cur = {"id": int(m.group(1)), "name": m.group(2), "crtc": None, "fb": 0, "pos": None}
            out.append(cur)
            continue
        if not line.startswith("\t") or cur is None:
            if not line.startswith("\t"):
                cur = None
            continue
        # Only the plane's own lines (one tab), not its framebuffer's.
        if line.startswith("\t\t"):
            continue
        field = line.strip()
        if field.startswith("crtc="):
            cur["crtc"] = None if field == "crtc=(null)" else field[5:]
        elif field.startswith("fb="):
            cur["fb"] = int(field[3:])
        elif (m := POS.match(field)):
            cur["pos"] = tuple(int(g) for g in m.groups())
    return out


def cursor(text):
    for p in planes(text):
        if p["crtc"] is None or p["fb"] == 0 or p["pos"] is None:
            continue
        w, h, x, y = p["pos"]
        if w > 512 or h > 512:
            continue  # the screen's picture
        return x, y, w, h
    return None


def main():
    if len(sys.argv) != 3 or sys.argv[1] != "cursor":
        sys.exit(__doc__)
    with open(sys.argv[2]) as f:
        text = f.read()
    if not any(p["fb"] for p in planes(text)):
        sys.exit(f"{sys.argv[2]}: no plane with a framebuffer in the kernel's state")
    c = cursor(text)
    print("none" if c is None else "%d %d %d %d" % c)


if __name__ == "__main__":
    main()
