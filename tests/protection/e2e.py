#!/usr/bin/python3
"""End-to-end runs of the production korvane_protection binary.

Run as root; the script enters a private mount namespace of its own
(unshare -m --propagation private) before it touches anything. Each
scenario builds its own world: a tmpfs on /run/user, a test dbus-daemon listening on /run/user/UID/bus, fake system tools bound over
/usr/bin, a Secret Service provider (the test provider bound over
/usr/bin/gnome-keyring-daemon, or the real daemon) with keyring files under
its HOME, and then runs the binary once and checks its reply.

usage: e2e.py BINARY PROVIDER PROVIDER_MODULE SCENARIO
"""

import json
import os
import sys

# Everything below mounts and binds system paths: only ever inside a private
# mount namespace of its own.
_namespace = str(os.stat("/proc/self/ns/mnt").st_ino)
if "KORVANE_E2E_OUTER_NAMESPACE" not in os.environ:
    os.environ["KORVANE_E2E_OUTER_NAMESPACE"] = _namespace
    os.execvp("unshare", ["unshare", "-m", "--propagation", "private", sys.executable, *sys.argv])
if os.environ["KORVANE_E2E_OUTER_NAMESPACE"] == _namespace:
    sys.exit("e2e.py: not in a private mount namespace; refusing to touch system paths")

import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

BINARY, PROVIDER, PROVIDER_MODULE, SCENARIO = sys.argv[1:5]
UID = os.getuid()
RUN = "/run/user"
USER_DIR = f"{RUN}/{UID}"
BUS = f"{USER_DIR}/bus"
ADDRESS = f"unix:path={BUS}"
HOME = f"{USER_DIR}/home"
KEYRINGS = f"{HOME}/.local/share/keyrings"
DAEMON = "/usr/bin/gnome-keyring-daemon"
COLLECTION = "/org/freedesktop/secrets/collection"
NAME = "dev:agentToken"

children = []


def fail(message):
    print(f"FAIL [{SCENARIO}]: {message}", file=sys.stderr)
    sys.exit(1)


def mount(*args):
    subprocess.run(["mount", *args], check=True)


def write(path, data, mode=0o600):
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    os.chmod(path, mode)


def plaintext_keyring():
    return b"[keyring]\ndisplay-name=Login\nctime=0\nmtime=0\nlock-on-idle=false\nlock-after=false\n"


def binary_keyring(iterations, name=b"Login"):
    header = b"GnomeKeyring\n\r\0\n" + bytes([0, 0, 0, 0]) + struct.pack(">I", len(name)) + name
    header += bytes(24) + struct.pack(">I", iterations) + bytes(16)
    return header + bytes(200)


def fake_tool(name, script):
    path = f"{RUN}/tools/{name}"
    write(path, "#!/bin/sh\n" + script + "\n", 0o755)
    mount("--bind", path, f"/usr/bin/{name}")


def start_bus(policy_extra=""):
    config = f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={BUS}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    {policy_extra}
  </policy>
</busconfig>
"""
    write(f"{RUN}/bus.conf", config, 0o644)
    bus = subprocess.Popen(["dbus-daemon", "--nofork", "--nopidfile", f"--config-file={RUN}/bus.conf"],
                           stdin=subprocess.DEVNULL)
    children.append(bus)
    wait_for(lambda: os.path.exists(BUS), "bus socket")


def wait_for(condition, what, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.01)
    fail(f"timed out waiting for {what}")


def provider_env(extra=None):
    env = {"HOME": HOME, "PATH": "/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS": ADDRESS}
    env.update(extra or {})
    return env


def start_provider(args=(), program=DAEMON, prefix=(), env=None):
    os.makedirs(f"{RUN}/ready", exist_ok=True)
    os.chmod(f"{RUN}/ready", 0o777)
    ready = f"{RUN}/ready/provider"
    if os.path.exists(ready):
        os.unlink(ready)
    proc = subprocess.Popen([*prefix, program, "--bus", ADDRESS, "--ready", ready, *args],
                            env=env or provider_env(), stdin=subprocess.DEVNULL)
    children.append(proc)
    wait_for(lambda: os.path.exists(ready) or proc.poll() is not None, "provider")
    if proc.poll() is not None:
        fail("provider exited early")


def name_owned():
    out = subprocess.run(["dbus-send", f"--bus={ADDRESS}", "--print-reply", "--dest=org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                          "string:org.freedesktop.secrets"], capture_output=True, text=True)
    return "boolean true" in out.stdout


def run_binary(request, stdout=subprocess.PIPE, env=None):
    proc = subprocess.run([BINARY], input=request.encode(), stdout=stdout, stderr=subprocess.PIPE,
                          env=env or {}, timeout=45)
    return proc


def report(backend, scope, storage, local_code="LOCAL_ACCOUNT_NONINTERACTIVE", encryption="unknown",
           protection="unknown", local_password=None):
    if local_password is None:
        local_password = {"LOCAL_ACCOUNT_NONINTERACTIVE": "notApplicable"}.get(local_code, "unknown")
    return {"backend": backend, "encryption": encryption, "localPassword": local_password, "ok": True,
            "reasonCodes": [storage, local_code], "scope": scope, "storageProtection": protection, "v": 1}


def unavailable(scope):
    return report("secret-service", scope, "SECRET_SERVICE_UNAVAILABLE", "LOCAL_ACCOUNT_CONTEXT_UNVERIFIED",
                  local_password="unknown")


def item_args(path, username=NAME, target="default", locked="unlocked"):
    return ["--item", path, username, target, locked]


def standard_world(keyring=None, bind_provider=True):
    start_bus()
    for tool in ("loginctl", "getent", "passwd", "systemd-detect-virt"):
        fake_tool(tool, "exit 1")
    if bind_provider:
        mount("--bind", PROVIDER, DAEMON)
    write(f"{KEYRINGS}/login.keyring", keyring if keyring is not None else plaintext_keyring())
    os.chmod(HOME, 0o700)


def check(request, expected, rc=0):
    proc = run_binary(request)
    if proc.returncode != rc:
        fail(f"exit status {proc.returncode}, expected {rc}; stdout {proc.stdout!r} stderr {proc.stderr!r}")
    if proc.stderr:
        fail(f"unexpected standard error {proc.stderr!r}")
    line = proc.stdout.decode()
    if not line.endswith("\n") or line.count("\n") != 1:
        fail(f"reply is not one line: {line!r}")
    got = json.loads(line)
    if got != expected:
        fail(f"reply {got}\n  expected {expected}")
    # keys in sorted order, compact
    if line != json.dumps(expected, sort_keys=True, separators=(",", ":"), ensure_ascii=False) + "\n":
        fail(f"reply not in canonical form: {line!r}")


WITH_NAME = json.dumps({"v": 1, "op": "secretProtection", "name": NAME})
NO_NAME = json.dumps({"v": 1, "op": "secretProtection"})
LOGIN_ITEM = f"{COLLECTION}/login/1"


def scenario_no_socket():
    check(WITH_NAME, unavailable("existing"))


def scenario_socket_refuses():
    # A socket at the bus path that nobody listens on: the connection is refused.
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(BUS)
    listener.close()
    check(WITH_NAME, unavailable("existing"))


def scenario_socket_silent():
    # A socket that takes the connection and never speaks: the set-up is
    # bounded, and the report is the one of a bus that refuses.
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(BUS)
    listener.listen(8)
    try:
        check(WITH_NAME, unavailable("existing"))
    finally:
        listener.close()


def scenario_socket_symlink():
    start_bus()
    os.rename(BUS, f"{USER_DIR}/real-bus")
    os.symlink(f"{USER_DIR}/real-bus", BUS)
    check(NO_NAME, unavailable("destination"))


def scenario_socket_other_owner():
    start_bus()
    os.chown(BUS, 1000, 1000)
    check(NO_NAME, unavailable("destination"))


def scenario_no_owner():
    standard_world()
    check(WITH_NAME, unavailable("existing"))


def scenario_credential_refused():
    # The bus itself refuses the process-id query by its policy.
    start_bus('<deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus" '
              'send_member="GetConnectionUnixProcessID"/>')
    mount("--bind", PROVIDER, DAEMON)
    start_provider()
    check(WITH_NAME, report("secret-service", "existing", "SECRET_SERVICE_METADATA_UNAVAILABLE",
                            "LOCAL_ACCOUNT_CONTEXT_UNVERIFIED", local_password="unknown"))


def scenario_other_user():
    standard_world()
    os.chmod(USER_DIR, 0o755)
    start_provider(prefix=["setpriv", "--reuid=1000", "--regid=1000", "--clear-groups"])
    check(WITH_NAME, report("secret-service", "existing", "GNOME_COLLECTION_UNVERIFIED",
                            "LOCAL_ACCOUNT_CONTEXT_UNVERIFIED", local_password="unknown"))


def scenario_not_the_daemon():
    standard_world(bind_provider=False)
    start_provider(program=PROVIDER)
    check(NO_NAME, report("secret-service", "destination", "SECRET_SERVICE_PROVIDER_UNSUPPORTED"))


def scenario_other_namespace():
    standard_world()
    start_provider(prefix=["unshare", "-m"])
    check(NO_NAME, report("secret-service", "destination", "GNOME_COLLECTION_UNVERIFIED"))


def scenario_real_daemon():
    standard_world(bind_provider=False)
    env = provider_env({"XDG_RUNTIME_DIR": USER_DIR})
    proc = subprocess.Popen([DAEMON, "--start", "--foreground", "--components=secrets"], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    children.append(proc)
    wait_for(name_owned, "gnome-keyring-daemon on the bus", 20)
    check(WITH_NAME, report("secret-service", "existing", "SECRET_SERVICE_PROVIDER_UNSUPPORTED"))


def scenario_ambiguous():
    standard_world()
    start_provider([*item_args(LOGIN_ITEM), *item_args(f"{COLLECTION}/other/4", locked="locked")])
    check(WITH_NAME, report("gnome-keyring", "existing", "SECRET_SERVICE_AMBIGUOUS"))


def scenario_ambiguous_in_default():
    standard_world()
    start_provider([*item_args(f"{COLLECTION}/login/1", target="-"), *item_args(f"{COLLECTION}/login/2", target="x")])
    check(WITH_NAME, report("gnome-keyring", "existing", "SECRET_SERVICE_AMBIGUOUS"))


def scenario_first_lookup_fails():
    standard_world()
    start_provider(["--after-call", "0", "fail"])
    check(WITH_NAME, report("gnome-keyring", "existing", "SECRET_SERVICE_METADATA_UNAVAILABLE"))


def scenario_default_missing():
    standard_world()
    start_provider(["--alias", "/"])
    check(NO_NAME, report("gnome-keyring", "destination", "SECRET_SERVICE_DEFAULT_MISSING"))


def scenario_format_unknown():
    standard_world(keyring=b"[keyring]\nlock-on-idle=false\n")
    start_provider(item_args(LOGIN_ITEM))
    check(WITH_NAME, report("gnome-keyring", "existing", "GNOME_FORMAT_UNKNOWN"))


def scenario_provider_restarts():
    standard_world()
    start_provider(["--after-call", "1", "restart"])
    check(NO_NAME, report("gnome-keyring", "destination", "SECRET_SERVICE_PROVIDER_CHANGED"))


def scenario_item_created():
    standard_world()
    # Name given, nothing stored: the first lookup makes three calls; then
    # an item appears in the default collection.
    start_provider(["--after-call", "3", "add-item", f"{COLLECTION}/login/9", NAME, "default"])
    check(WITH_NAME, report("gnome-keyring", "destination", "SECRET_SERVICE_PROVIDER_CHANGED"))


def scenario_second_lookup_fails():
    standard_world()
    start_provider([*item_args(LOGIN_ITEM), "--after-call", "1", "fail"])
    check(WITH_NAME, report("gnome-keyring", "existing", "SECRET_SERVICE_METADATA_UNAVAILABLE"))


def scenario_provider_stalls():
    # A provider that takes the second lookup's call and never answers: the
    # report comes once the bus client's own bound runs out, not never.
    standard_world()
    start_provider([*item_args(LOGIN_ITEM), "--after-call", "1", "stall"])
    check(WITH_NAME, report("gnome-keyring", "existing", "SECRET_SERVICE_METADATA_UNAVAILABLE"))


def scenario_file_replaced():
    standard_world()
    replacement = f"{KEYRINGS}/.replacement"
    write(replacement, plaintext_keyring())
    # Moved over the keyring after the inspection opened and checked it, before it opens it again.
    start_provider([*item_args(LOGIN_ITEM), "--replace-on-read", f"{KEYRINGS}/login.keyring", replacement])
    check(WITH_NAME, report("gnome-keyring", "existing", "GNOME_COLLECTION_UNVERIFIED"))


def hostile(prepare, env_extra=None):
    standard_world()
    prepare()
    start_provider(item_args(LOGIN_ITEM), env=provider_env(env_extra))
    check(WITH_NAME, report("gnome-keyring", "existing", "GNOME_COLLECTION_UNVERIFIED"))


def scenario_symlinked_keyrings():
    def prepare():
        os.rename(KEYRINGS, f"{HOME}/elsewhere")
        os.symlink(f"{HOME}/elsewhere", KEYRINGS)
    hostile(prepare)


def scenario_group_writable_dir():
    hostile(lambda: os.chmod(f"{HOME}/.local", 0o770))


def scenario_hard_link():
    hostile(lambda: os.link(f"{KEYRINGS}/login.keyring", f"{HOME}/second-link"))


def scenario_fifo_keyring():
    def prepare():
        os.unlink(f"{KEYRINGS}/login.keyring")
        os.mkfifo(f"{KEYRINGS}/login.keyring", 0o600)
    hostile(prepare)


def scenario_huge_environment():
    # 262145 bytes of environment data in all (one argument string is capped
    # by the kernel, so it is spread over several variables).
    env = provider_env()
    base = sum(len(k) + len(v) + 2 for k, v in env.items())
    left = 262145 - base
    extra = {}
    index = 0
    while left > 0:
        key = f"FILL{index}"
        size = min(100000, left - len(key) - 2)
        extra[key] = "x" * size
        left -= len(key) + size + 2
        index += 1
    hostile(lambda: None, extra)


def scenario_plaintext():
    standard_world()
    start_provider(item_args(LOGIN_ITEM))
    expected = ('{"backend":"gnome-keyring","encryption":"plaintext","localPassword":"notApplicable","ok":true,'
                '"reasonCodes":["GNOME_PLAINTEXT_FORMAT","LOCAL_ACCOUNT_NONINTERACTIVE"],"scope":"existing",'
                '"storageProtection":"plaintext","v":1}\n')
    # The bus library's debug output, when its variables ask for it, stays
    # out of the reply and off standard error.
    for env in (None, {"G_MESSAGES_DEBUG": "all", "G_DBUS_DEBUG": "all"}):
        proc = run_binary(WITH_NAME, env=env)
        if proc.returncode != 0 or proc.stdout.decode() != expected or proc.stderr:
            fail(f"got {proc.returncode} {proc.stdout!r} {proc.stderr!r} with {env}")


def scenario_single_round():
    standard_world(keyring=binary_keyring(1))
    # Found by the default-collection search: no target attribute.
    start_provider(item_args(f"{COLLECTION}/login/2", target="-"))
    check(WITH_NAME, report("gnome-keyring", "existing", "GNOME_SINGLE_KDF_ROUND", encryption="encrypted",
                            protection="weak"))


def scenario_encrypted():
    standard_world(keyring=binary_keyring(1000))
    start_provider()
    check(NO_NAME, report("gnome-keyring", "destination", "GNOME_ENCRYPTED_FORMAT", encryption="encrypted"))


def scenario_wrapped_replies():
    # Replies whose bodies are wrapped in one structure are read alike.
    standard_world(keyring=binary_keyring(1000))
    start_provider([*item_args(f"{COLLECTION}/login/3", locked="locked"), "--wrap-replies"])
    positional = json.dumps([1, "secretProtection", None, None, None, None, NAME, None, True, False])
    check(positional, report("gnome-keyring", "existing", "GNOME_ENCRYPTED_FORMAT", encryption="encrypted"))


def scenario_long_input_not_awaited():
    # More than 2048 bytes: answered without waiting for the end of input.
    proc = subprocess.Popen([BINARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdin.write(b" " * 3000)
    proc.stdin.flush()
    try:
        # stdin stays open: the reply must come without an end of input.
        signal.alarm(10)
        out = proc.stdout.readline()
        signal.alarm(0)
        proc.wait(timeout=10)
    finally:
        proc.stdin.close()
        proc.stdout.close()
        proc.stderr.close()
    expected = '{"error":{"code":"BAD_REQUEST","message":"Некорректный запрос диагностики"},"ok":false,"v":1}\n'
    if out.decode() != expected or proc.returncode != 1:
        fail(f"got {proc.returncode} {out!r}")


def scenario_exactly_2048():
    request = NO_NAME[:-1] + " " * (2048 - len(NO_NAME)) + "}"
    assert len(request) == 2048
    check(request, unavailable("destination"))


def scenario_stdout_broken():
    start_bus()
    read_end, write_end = os.pipe()
    os.close(read_end)
    proc = subprocess.run([BINARY], input=NO_NAME.encode(), stdout=write_end, stderr=subprocess.PIPE, timeout=30)
    os.close(write_end)
    if proc.returncode == 0 or b"stdout" not in proc.stderr or proc.stderr.count(b"\n") != 1:
        fail(f"got {proc.returncode} {proc.stderr!r}")


def scenario_stdout_closed():
    # Started with standard output closed (`korvane_protection >&-`): the
    # reply has nowhere to go, for a report as for an error reply. Exit
    # status 1 and one diagnostic line; the descriptor left free is not
    # taken by the bus socket or a tool's pipe to carry the reply.
    start_bus()
    for request in (WITH_NAME, NO_NAME, "{}"):
        proc = subprocess.run([BINARY], input=request.encode(), stderr=subprocess.PIPE, timeout=30,
                              preexec_fn=lambda: os.close(1))
        if proc.returncode != 1 or b"stdout" not in proc.stderr or proc.stderr.count(b"\n") != 1:
            fail(f"{request}: got {proc.returncode} {proc.stderr!r}")



# --- The whole road for an ordinary user -------------------------------------
# As root every local-account probe ends at once (service account), and the
# machine itself may carry container markers. Here the run happens in a new
# root made of bind mounts of the real one, without the marker files, as
# user 1000: the seven tool runs all happen, answered by fake tools.

USER = 1000
NEW_ROOT = f"{RUN}/newroot"
SKIPPED = {".dockerenv", "proc", "dev", "sys", "run", "tmp"}
USER_RUN = f"/run/user/{USER}"
USER_BUS = f"{USER_RUN}/bus"
USER_HOME = f"{USER_RUN}/home"


def in_root(path):
    return NEW_ROOT + path


def build_new_root():
    os.makedirs(NEW_ROOT)
    mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", NEW_ROOT)
    for entry in os.listdir("/"):
        source = "/" + entry
        target = in_root(source)
        if entry in SKIPPED:
            continue
        if os.path.islink(source):
            os.symlink(os.readlink(source), target)
        elif os.path.isdir(source):
            os.mkdir(target)
            mount("--rbind", source, target)
    for entry in ("proc", "dev", "sys"):
        os.mkdir(in_root("/" + entry))
        mount("--rbind", "/" + entry, in_root("/" + entry))
    for entry in ("run", "tmp"):
        os.mkdir(in_root("/" + entry))
        mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", in_root("/" + entry))
    for marker in ("/.dockerenv", "/run/.containerenv", "/run/systemd/container"):
        if os.path.lexists(in_root(marker)):
            fail(f"container marker {marker} still present")
    os.makedirs(in_root(USER_RUN), mode=0o700)
    os.chown(in_root("/run/user"), 0, 0)
    os.chmod(in_root("/run/user"), 0o755)
    os.chown(in_root(USER_RUN), USER, USER)


def copy_into_new_root():
    """The build tree may sit behind a directory the user cannot enter; run copies."""
    global BINARY
    os.makedirs(in_root("/run/bin"), mode=0o755)
    shutil.copy2(BINARY, in_root("/run/bin/korvane_protection"))
    shutil.copy2(PROVIDER_MODULE, in_root("/run/bin/provider-module.so"))
    BINARY = "/run/bin/korvane_protection"


def as_user():
    os.chroot(NEW_ROOT)
    os.chdir("/")
    os.setgroups([])
    os.setgid(USER)
    os.setuid(USER)


def user_fake_tool(name, script):
    path = in_root(f"/run/tools/{name}")
    write(path, "#!/bin/sh\n" + script + "\n", 0o755)
    mount("--bind", path, in_root(f"/usr/bin/{name}"))


def full_road_world(passwd_answer, getent_files=None):
    build_new_root()
    account = "alice:x:1000:1000:Alice:/home/alice:/bin/sh"
    user_fake_tool("systemd-detect-virt", '[ "$*" = --container ] || exit 9\necho none\nexit 1')
    user_fake_tool("loginctl", 'case "$*" in\n'
                   '"show-user 1000 --property=Display --value") echo c2;;\n'
                   '"show-session c2 --property=User,Remote,Class,Active,Type") '
                   'printf "User=1000\\nRemote=no\\nClass=user\\nActive=yes\\nType=wayland\\n";;\n'
                   '*) exit 9;;\nesac')
    user_fake_tool("getent", 'case "$*" in\n'
                   f'"passwd 1000") echo "{account}";;\n'
                   f'"-s files passwd 1000") {getent_files or "echo " + repr(account)};;\n'
                   '*) exit 9;;\nesac')
    user_fake_tool("passwd", '[ "$*" = "-S -r files -- alice" ] || exit 9\n' + passwd_answer)
    mount("--bind", PROVIDER, in_root(DAEMON))
    copy_into_new_root()
    keyrings = f"{USER_HOME}/.local/share/keyrings"
    write(in_root(f"{keyrings}/login.keyring"), binary_keyring(1))
    for path in (USER_HOME, f"{USER_HOME}/.local", f"{USER_HOME}/.local/share", keyrings,
                 f"{keyrings}/login.keyring"):
        os.chown(in_root(path), USER, USER)

    config = f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path={USER_BUS}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>"""
    write(in_root("/run/bus.conf"), config, 0o644)
    bus = subprocess.Popen(["dbus-daemon", "--nofork", "--nopidfile", "--config-file=/run/bus.conf"],
                           preexec_fn=as_user, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    children.append(bus)
    wait_for(lambda: os.path.exists(in_root(USER_BUS)), "bus socket")
    os.makedirs(in_root("/run/ready"), mode=0o777)
    os.chmod(in_root("/run/ready"), 0o777)
    provider = subprocess.Popen([DAEMON, "--bus", f"unix:path={USER_BUS}", "--ready", "/run/ready/provider",
                                 *item_args(f"{COLLECTION}/login/1")],
                                env={"HOME": USER_HOME, "PATH": "/usr/bin:/bin",
                                     "KORVANE_TEST_PROVIDER_MODULE": "/run/bin/provider-module.so"},
                                preexec_fn=as_user,
                                stdin=subprocess.DEVNULL)
    children.append(provider)
    wait_for(lambda: os.path.exists(in_root("/run/ready/provider")) or provider.poll() is not None, "provider")


def run_as_user(request, ignore_sigchld=False):
    def start():
        as_user()
        if ignore_sigchld:
            # Carried across exec: a caller that ignores its children's exits.
            signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    proc = subprocess.Popen([BINARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env={}, preexec_fn=start)
    out, err = proc.communicate(request.encode(), timeout=30)
    return proc.returncode, out, err


def check_as_user(expected_local_password, expected_local_code, ignore_sigchld=False):
    rc, out, err = run_as_user(WITH_NAME, ignore_sigchld)
    expected = report("gnome-keyring", "existing", "GNOME_SINGLE_KDF_ROUND", expected_local_code,
                      encryption="encrypted", protection="weak", local_password=expected_local_password)
    if rc != 0 or err or json.loads(out) != expected:
        fail(f"got {rc} {out!r} {err!r}\n  expected {expected}")


def scenario_user_password_set():
    full_road_world("echo 'alice P 2024-01-31 0 99999 7 -1'")
    check_as_user("set", "LOCAL_PASSWORD_SET")
    check_as_user("set", "LOCAL_PASSWORD_SET", ignore_sigchld=True)


def scenario_user_password_absent():
    full_road_world("echo 'alice NP 2024-01-31 0 99999 7 -1'")
    check_as_user("absent", "LOCAL_PASSWORD_ABSENT")


def scenario_user_password_locked():
    full_road_world("echo 'alice L 01/31/2024 0 99999 7 -1'")
    check_as_user("unknown", "LOCAL_PASSWORD_LOCKED")


def scenario_user_account_external():
    full_road_world("echo 'alice P 2024-01-31 0 99999 7 -1'", getent_files="exit 2")
    check_as_user("unknown", "LOCAL_ACCOUNT_EXTERNAL")


def bench(runs):
    """Times the whole report as a process on the full road (seven tool runs).

    Wall time: the binary started directly. Peak RSS: a second pass under
    /usr/bin/time, so the figure is the binary's own and not the high-water
    mark this Python process leaves in a forked child."""
    full_road_world("echo 'alice P 2024-01-31 0 99999 7 -1'")
    check_as_user("set", "LOCAL_PASSWORD_SET")
    times, peaks = [], []
    for _ in range(runs):
        start = time.monotonic()
        rc, out, _ = run_as_user(WITH_NAME)
        times.append((time.monotonic() - start) * 1000)
        if rc != 0 or b"LOCAL_PASSWORD_SET" not in out:
            fail(f"bench run failed: {rc} {out!r}")
    for _ in range(max(5, runs // 5)):
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", BINARY], input=WITH_NAME.encode(),
                              capture_output=True, env={}, preexec_fn=as_user, timeout=30)
        peaks.append(int(proc.stderr.decode().strip().splitlines()[-1]))
    times.sort()
    print(f"BENCH\t{times[len(times) // 2]:.1f}\t{max(peaks)}\t{times[0]:.1f}\t{times[-1]:.1f}\t{runs}")


def main():
    os.makedirs(RUN, exist_ok=True)
    mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", RUN)
    os.makedirs(USER_DIR, mode=0o700)
    os.makedirs(HOME, mode=0o700)
    try:
        if SCENARIO.startswith("bench"):
            bench(int(SCENARIO[len("bench"):] or 50))
            return
        globals()[f"scenario_{SCENARIO}"]()
    finally:
        for child in reversed(children):
            if child.poll() is None:
                child.send_signal(signal.SIGKILL)
            child.wait()
    print(f"ok [{SCENARIO}]", file=sys.stderr)


if __name__ == "__main__":
    main()
