"""CopyQ, the peer some benchmarks measure against in the same run.

start(display, home): starts CopyQ on that X display with `home` as its HOME and XDG folders
(a fresh temporary folder: nothing of the user's is read or written), installing the Debian
package with apt-get when it is missing; returns once its command line answers.
run(*args): one `copyq` command against it; the CompletedProcess (no exception on failure).
stop(): ends it, by its process id.
"""
import os
import shutil
import subprocess
import time

_proc = None
_env = None


def _install():
    if shutil.which("copyq"):
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for _ in range(30):  # another apt-get may hold the lock for a while
        if subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends", "copyq"],
                          env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            return
        time.sleep(10)
    raise RuntimeError("copyq could not be installed")


def run(*args, timeout=10):
    return subprocess.run(["copyq", *args], env=_env, capture_output=True, timeout=timeout)


def start(display, home):
    global _proc, _env
    _install()
    _env = dict(os.environ, DISPLAY=display, HOME=home, QT_QPA_PLATFORM="xcb")
    for var, sub in (("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache"),
                     ("XDG_STATE_HOME", "state"), ("XDG_RUNTIME_DIR", "runtime")):
        _env[var] = os.path.join(home, sub)
        os.makedirs(_env[var], mode=0o700, exist_ok=True)
    _proc = subprocess.Popen(["copyq"], env=_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            if run("count", timeout=5).returncode == 0:
                return
        except subprocess.TimeoutExpired:
            pass
        time.sleep(0.2)
    stop()
    raise RuntimeError("copyq did not answer")


def stop():
    global _proc
    if _proc is None:
        return
    try:
        run("exit", timeout=5)
        _proc.wait(timeout=10)
    except (subprocess.TimeoutExpired, OSError):
        _proc.kill()
        _proc.wait()
    _proc = None
