#!/usr/bin/env python3
"""The test machine under QEMU: boot, commands over ssh, screen images and
keys over QMP, stop by pid. One boot serves a whole group of tests.

  vmctl.py start STATE IMAGE [FWD...]
                                boots (a throw-away overlay over IMAGE's disk);
                                each FWD is one more hostfwd= or guestfwd= of
                                the machine's only network, which reaches
                                nothing else
  vmctl.py wait STATE UNIT      waits until UNIT is active in the machine
  vmctl.py ssh STATE CMD...     runs a command as root in the machine
  vmctl.py put STATE SRC DST    copies a file in
  vmctl.py put-program STATE SRC DST
                                copies a program of this machine in, with
                                the libraries it links that the test
                                machine lacks (another release's sonames)
  vmctl.py screendump STATE OUT the machine's own image of its screen (PPM)
  vmctl.py stop STATE           stops it (by its pid) and removes STATE
"""
import json
import os
import signal
import socket
import subprocess
import sys
import time

SSH_OPTS = ["-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
            "-o", "ConnectTimeout=10", "-o", "BatchMode=yes"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def load(state):
    with open(os.path.join(state, "vm.json")) as f:
        return json.load(f)


def start(state, image, forwards=()):
    os.makedirs(state, exist_ok=True)
    overlay = os.path.join(state, "overlay.qcow2")
    subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", os.path.join(image, "disk.raw"), "-F", "raw",
                    overlay], check=True)
    port = free_port()
    qmp = os.path.join(state, "qmp.sock")
    cmd = [
        "qemu-system-x86_64", "-machine", "q35", "-accel", "tcg,thread=multi",
        # The software renderer of the shell crashes on AVX under emulation.
        "-cpu", "max,avx=off,avx2=off,avx512f=off",
        "-smp", os.environ.get("QMESH_VM_CPUS", "2"), "-m", os.environ.get("QMESH_VM_MEM", "2048"),
        "-kernel", os.path.join(image, "vmlinuz"), "-initrd", os.path.join(image, "initrd.img"),
        "-append", "root=/dev/vda rw console=ttyS0 quiet",
        "-drive", f"file={overlay},format=qcow2,if=virtio",
        "-vga", "none", "-device", "virtio-gpu-pci,xres=1280,yres=800",
        "-device", "virtio-keyboard-pci", "-device", "virtio-tablet-pci",
        "-nic", ",".join([f"user,restrict=on,model=virtio-net-pci,hostfwd=tcp:127.0.0.1:{port}-:22", *forwards]),
        "-qmp", f"unix:{qmp},server=on,wait=off",
        "-display", "none", "-serial", f"file:{os.path.join(state, 'console.log')}",
        "-no-reboot",
    ]
    log = open(os.path.join(state, "qemu.log"), "w")
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    with open(os.path.join(state, "vm.json"), "w") as f:
        json.dump({"pid": p.pid, "port": port, "qmp": qmp, "key": os.path.join(image, "id_ed25519")}, f)
    print(p.pid)


def ssh_cmd(vm):
    return ["ssh", *SSH_OPTS, "-i", vm["key"], "-p", str(vm["port"]), "root@127.0.0.1"]


def ssh(state, args, check=True, capture=False):
    vm = load(state)
    return subprocess.run(ssh_cmd(vm) + [" ".join(args)], check=check, text=True,
                          stdout=subprocess.PIPE if capture else None)


def put(state, src, dst):
    vm = load(state)
    subprocess.run(["scp", *SSH_OPTS, "-i", vm["key"], "-P", str(vm["port"]), src, f"root@127.0.0.1:{dst}"], check=True)


def put_program(state, src, dst):
    put(state, src, dst)
    there = ssh(state, [f"ldd {dst} 2>/dev/null"], check=False, capture=True).stdout
    missing = [line.split()[0] for line in there.splitlines() if line.strip().endswith("=> not found")]
    if not missing:
        return
    here = subprocess.run(["ldd", src], check=True, text=True, stdout=subprocess.PIPE).stdout
    paths = {f[0]: f[2] for f in (line.split() for line in here.splitlines()) if len(f) >= 3 and f[1] == "=>"}
    for lib in missing:
        if lib not in paths:
            sys.exit(f"vmctl: {src} links {lib}, which neither machine has")
        put(state, os.path.realpath(paths[lib]), f"/usr/local/lib/{lib}")
    ssh(state, ["ldconfig"])


def alive(vm):
    try:
        os.kill(vm["pid"], 0)
        return True
    except ProcessLookupError:
        return False


def wait(state, unit, limit=900):
    """Waits for ssh and then for the unit, as long as the machine lives."""
    vm = load(state)
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if not alive(vm):
            sys.exit("vmctl: the machine ended (see qemu.log and console.log)")
        r = subprocess.run(ssh_cmd(vm) + [f"systemctl is-active {unit}"], text=True, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
        if r.stdout.strip() == "active":
            return
        # Each try is itself bounded by ssh's connect time-out.
        time.sleep(2)
    sys.exit(f"vmctl: {unit} not active after {limit}s")


def qmp_session(state):
    """A QMP connection past its greeting and capabilities: (socket, call)."""
    vm = load(state)
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(120)
    s.connect(vm["qmp"])
    f = s.makefile("rw")
    json.loads(f.readline())

    def call(command, args=None):
        f.write(json.dumps({"execute": command, "arguments": args or {}}) + "\n")
        f.flush()
        while "event" in (r := json.loads(f.readline())):
            pass
        if "error" in r:
            sys.exit(f"vmctl: {command}: {r['error']}")
        return r.get("return")

    call("qmp_capabilities")
    return s, call


def qmp(state, command, args=None):
    s, call = qmp_session(state)
    try:
        return call(command, args)
    finally:
        s.close()


QCODES = {" ": "spc", "-": "minus", ";": "semicolon", "/": "slash", ".": "dot", "\n": "ret", "=": "equal",
          ",": "comma", "'": "apostrophe"}
SHIFTED = {"|": "backslash", "*": "8", "_": "minus", ">": "dot", "<": "comma", ":": "semicolon", '"': "apostrophe",
           "&": "7", "$": "4"}


def type_text(state, text):
    """Types text on the machine's own keyboard (US layout), one QMP session."""
    s, call = qmp_session(state)
    for ch in text:
        if ch in SHIFTED:
            keys = ["shift", SHIFTED[ch]]
        elif ch.isupper():
            keys = ["shift", ch.lower()]
        else:
            keys = [QCODES.get(ch, ch)]
        call("send-key", {"keys": [{"type": "qcode", "data": k} for k in keys]})
    s.close()


def stop(state):
    try:
        vm = load(state)
    except FileNotFoundError:
        return
    if alive(vm):
        try:
            qmp(state, "quit")
        except Exception:
            pass
        for _ in range(100):
            if not alive(vm):
                break
            time.sleep(0.1)
        if alive(vm):
            os.kill(vm["pid"], signal.SIGKILL)
    try:
        os.waitpid(vm["pid"], 0)
    except ChildProcessError:
        pass
    subprocess.run(["rm", "-rf", state], check=False)


def main():
    op, state = sys.argv[1], sys.argv[2]
    if op == "start":
        start(state, sys.argv[3], sys.argv[4:])
    elif op == "wait":
        wait(state, sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 900)
    elif op == "ssh":
        sys.exit(ssh(state, sys.argv[3:], check=False).returncode)
    elif op == "put":
        put(state, sys.argv[3], sys.argv[4])
    elif op == "put-program":
        put_program(state, sys.argv[3], sys.argv[4])
    elif op == "screendump":
        qmp(state, "screendump", {"filename": os.path.abspath(sys.argv[3])})
    elif op == "sendkey":
        qmp(state, "send-key", {"keys": [{"type": "qcode", "data": k} for k in sys.argv[3:]]})
    elif op == "type":
        type_text(state, sys.argv[3].replace("\\n", "\n"))
    elif op == "stop":
        stop(state)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
