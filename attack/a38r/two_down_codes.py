#!/usr/bin/env python3
# One tunnel end, two down codes: the gateway drops the tunnel connection
# shortly before the way-up deadline (its PPP server never finishes IPCP, so
# the tunnel's interface never comes). The deadline's watcher says 4 and
# stops io_loop; io_loop, which has seen the gateway's end, says 6 as well.
#
#   two_down_codes.py [DELAY_MS...]     the gateway's own drop, DELAY_MS after the tunnel opened
#   two_down_codes.py kill SECONDS...   the gateway process killed SECONDS after the tunnel process began
# (root; uses the int tree's binaries)
import os, socket, struct, subprocess, sys, tempfile, time, shutil, select, signal

B = "/work/wt/int/build"
SRC = "/work/wt/int"
CLIENT, GW = "a38rc", "a38rg"
CADDR, GADDR = "10.78.0.2", "10.78.0.1"
COOKIE = "5e55100c00c1e5"

def fingerprint():
    out = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", B + "/testbed/certs/server.pem"],
                         capture_output=True, text=True, check=True).stdout
    return out.strip().split("=", 1)[1].replace(":", "").lower()

def helper_install(root):
    os.chmod(root, 0o755)
    h = root + "/helper"
    os.mkdir(h, 0o755)
    for f in ["subproc", "subproc.conf", "zantisslclient.crt", "zantisslclient.key", "zantisslcacert.pem"]:
        shutil.copy(B + "/bin/helper/" + f, h + "/" + f)
    os.chmod(h + "/subproc", 0o755)
    os.chmod(h + "/subproc.conf", 0o644)
    with open(h + "/config", "w") as f:
        f.write("tunnel_setup_timeout=5\n")
    return h

def messages(sock, until):
    buf, out = b"", []
    sock.setblocking(False)
    while time.monotonic() < until:
        r, _, _ = select.select([sock], [], [], 0.1)
        if not r:
            continue
        try:
            d = sock.recv(65536)
        except BlockingIOError:
            continue
        if not d:
            break
        buf += d
        while len(buf) >= 4:
            n = struct.unpack(">I", buf[:4])[0]
            if len(buf) < 4 + n:
                break
            unit, buf = buf[4:4 + n], buf[4 + n:]
            t = struct.unpack("<i", unit[:4])[0]
            if t == 6:
                out.append((time.monotonic(), "DOWN", struct.unpack("<i", unit[4:8])[0]))
            else:
                out.append((time.monotonic(), t, unit[4:].split(b"\0")[0].decode(errors="replace")))
    return out

def run_once(delay, fpr, home, work, kill_at=None):
    state = tempfile.mkdtemp(dir=work); os.chmod(state, 0o700)
    gwdir = tempfile.mkdtemp(dir=work)
    gw = subprocess.Popen(["ip", "netns", "exec", GW, B + "/bin/hvc_testgw", "--port-file", gwdir + "/port",
                           "--log", gwdir + "/log", "--cert", B + "/testbed/certs/server.pem",
                           "--key", B + "/testbed/certs/server.key", "--listen", GADDR + ":0",
                           "--cookie", COOKIE, "--tunnel-version", "1",
                           "--scenario", "xml-options,ipcp-half" + (",tunnel-drop" if kill_at is None else ""),
                           "--fault-delay-ms", str(delay)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        if os.path.exists(gwdir + "/port") and open(gwdir + "/port").read().strip():
            break
        time.sleep(0.05)
    port = open(gwdir + "/port").read().strip()
    # As the session process does before the login: the routes backed up,
    # the tunnel claimed for this session.
    subprocess.run(["ip", "netns", "exec", CLIENT, "/bin/sh", "-c",
                    'mount --bind "$1" "$2" || exit 127; shift 2; exec "$@"', "hvc-bed", state,
                    B + "/subproc-state", home + "/subproc", "2", GADDR], input=b"\0" * 8, check=True,
                   stdout=subprocess.DEVNULL)
    a, b = socket.socketpair()
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LD_PRELOAD": B + "/bin/libhvc_ldisc_shim.so",
           "ASAN_OPTIONS": "verify_asan_link_order=0:detect_leaks=0"}
    log = open(work + "/tunnel-%d.log" % delay, "w")
    start = time.monotonic()
    drv = subprocess.Popen(["ip", "netns", "exec", CLIENT, "/bin/sh", "-c",
                            'mount --bind "$1" "$2" || exit 127; shift 2; exec "$@"', "hvc-bed", state,
                            B + "/subproc-state", B + "/tests/hvc_tunnel_driver", home, GADDR, port, "1", "0",
                            COOKIE, fpr, str(b.fileno())], env=env, stdout=log, stderr=log,
                           stdin=subprocess.DEVNULL, pass_fds=(b.fileno(),))
    b.close()
    if kill_at is not None:
        # The gateway's end at a chosen moment: its process goes, and with it
        # the connection.
        while time.monotonic() < start + kill_at:
            time.sleep(0.0005)
        gw.kill()
    msgs = messages(a, start + 25)
    try:
        drv.wait(timeout=10)
    except subprocess.TimeoutExpired:
        drv.kill(); drv.wait()
    gw.kill(); gw.wait()
    subprocess.run(["ip", "netns", "exec", CLIENT, "/bin/sh", "-c",
                    'mount --bind "$1" "$2" || exit 127; shift 2; exec "$@"', "hvc-bed", state,
                    B + "/subproc-state", home + "/subproc", "0"], input=b"\0" * 8,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    gwlog = open(gwdir + "/log").read()
    open(work + "/gateway-%d.log" % delay, "w").write(gwlog)
    downs = [(round(m[0] - start, 3), m[2]) for m in msgs if m[1] == "DOWN"]
    notices = [m[2] for m in msgs if m[1] == 4]
    fault = "fault tunnel-drop" in gwlog or "name=tunnel-drop" in gwlog
    if kill_at is not None:
        print("gateway killed at %.3f s;" % kill_at, end=" ")
    print("delay %5d ms: down codes %s  notices %s  drop fired=%s  rc=%s" % (delay, downs, notices, fault, drv.returncode),
          flush=True)
    return [d[1] for d in downs]

def main():
    if os.geteuid() != 0:
        sys.exit("needs root")
    kills = []
    if sys.argv[1:2] == ["kill"]:
        kills = [float(x) for x in sys.argv[2:]]
        delays = [0] * len(kills)
    else:
        delays = [int(x) for x in sys.argv[1:]] or list(range(3000, 5001, 250))
    work = tempfile.mkdtemp(prefix="a38r-")
    os.chmod(work, 0o755)
    print("work folder", work)
    subprocess.run(["sh", SRC + "/testbed/netns/netns-up.sh", CLIENT, GW, CADDR, GADDR, "24"], check=True)
    try:
        home = helper_install(tempfile.mkdtemp(dir=work))
        fpr = fingerprint()
        doubles = 0
        for i, d in enumerate(delays):
            if len(run_once(d, fpr, home, work, kills[i] if kills else None)) > 1:
                doubles += 1
        print("runs with more than one down code: %d of %d" % (doubles, len(delays)))
    finally:
        subprocess.run(["sh", SRC + "/testbed/netns/netns-down.sh", CLIENT, GW])

main()
