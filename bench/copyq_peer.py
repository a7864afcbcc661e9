"""CopyQ, the peer the benchmarks measure Morvane against in the same run.

    import copyq_peer
    copyq_peer.start(display, home)   # installs it when missing; a fresh home of its own
    copyq_peer.run("add", "text")     # a command to the running instance; returns its output
    copyq_peer.add_text_file(path)    # one item holding a whole file's text, however long
    copyq_peer.stop()

One instance at a time. Its settings, data and logs live under `home`, and its session name is
its own, so it never meets a CopyQ the user runs."""
import os
import shutil
import subprocess
import time

COMMAND_TIMEOUT = 120

_proc = None
_env = None


def ensure_installed():
    if shutil.which("copyq"):
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends", "copyq"], check=True,
                   env=env, stdout=subprocess.DEVNULL)


def environment(display, home):
    env = dict(os.environ, HOME=home, DISPLAY=display, QT_QPA_PLATFORM="xcb",
               COPYQ_SESSION_NAME=f"bench{os.getpid()}")
    for var, sub in (("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache"),
                     ("XDG_STATE_HOME", "state"), ("XDG_RUNTIME_DIR", "runtime")):
        env[var] = os.path.join(home, "copyq-" + sub)
        os.makedirs(env[var], mode=0o700, exist_ok=True)
    env.pop("QT_LOGGING_RULES", None)
    return env


def run(*args, stdin=None):
    """Runs `copyq ARGS...` against the running instance and returns what it printed."""
    if _env is None:
        raise RuntimeError("CopyQ is not running")
    out = subprocess.run(["copyq", *args], env=_env, input=stdin, capture_output=True, timeout=COMMAND_TIMEOUT)
    if out.returncode != 0:
        raise RuntimeError(f"copyq {args[0]}: {out.stderr.decode(errors='replace').strip()}")
    return out.stdout.decode(errors="replace")


def start(display, home):
    """Starts CopyQ on `display` with its settings and data under `home`; returns once it answers."""
    global _proc, _env
    stop()
    ensure_installed()
    _env = environment(display, home)
    log = open(os.path.join(home, "copyq.log"), "ab")
    _proc = subprocess.Popen(["copyq"], env=_env, stdout=log, stderr=log)
    log.close()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if _proc.poll() is not None:
            raise RuntimeError(f"CopyQ ended at start (exit {_proc.returncode})")
        try:
            if subprocess.run(["copyq", "eval", "1"], env=_env, capture_output=True, timeout=5).returncode == 0:
                return _proc.pid
        except subprocess.TimeoutExpired:
            pass
        time.sleep(0.2)
    stop()
    raise RuntimeError("CopyQ did not answer within 30 s")


def stop():
    """Ends the instance started here, by its process id, and waits for it."""
    global _proc, _env
    if _proc is None:
        return
    if _proc.poll() is None:
        try:
            subprocess.run(["copyq", "exit"], env=_env, capture_output=True, timeout=10)
            _proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            _proc.kill()
            _proc.wait()
    _proc = None
    _env = None


def pid():
    return _proc.pid if _proc else None


def set_max_items(count):
    run("config", "maxitems", str(count))


def add_texts(texts, batch=500):
    """Adds the texts as items; the last one ends up on top."""
    for i in range(0, len(texts), batch):
        run("add", *texts[i:i + batch])


def add_text_file(path):
    """Adds one item with the whole text of the file (longer than a command line may be)."""
    script = (f"var f = new File({path!r}); if (!f.openReadOnly()) throw 'cannot read'; "
              "add(str(f.readAll())); f.close();")
    run("eval", script)


def add_history(texts, folder):
    """Adds the texts: the short ones as items, then each long one from a file written in `folder`."""
    add_texts([t for t in texts if len(t) <= 100_000])
    for i, text in enumerate(t for t in texts if len(t) > 100_000):
        path = os.path.join(folder, f"long-{i}.txt")
        with open(path, "w") as f:
            f.write(text)
        add_text_file(path)


def size():
    return int(run("size").strip() or 0)
