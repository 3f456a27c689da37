#!/usr/bin/env python3
"""configure_site.py of the simulated quarvel agent.

Installed by `agent-sim init` as agent/src/configure_site.py under a data root and run by
the desktop program through python/python.exe. Progress goes to standard output as one JSON
object per line: {"event": NAME, "value": VALUE} with the events phrase, status, authorized,
done and error. Other lines (plain log text) are ignored by the reader.

Behaviour switches (words, from QUARVEL_AGENT_SIM_HELPER or else tmp/agent-sim.helper):
  fast   no pauses between the steps, join approved at once
  error  every mode ends with an "error" event and exit code 1
  crash  a traceback on standard error and exit code 1, without a terminal event
  traceback  as crash, with a traceback of TRACEBACK_FRAMES frames (two lines each)
  hang   every mode stalls before its result (until it is cancelled)
  flood  before its steps, every mode prints QUARVEL_AGENT_SIM_FLOOD_LINES short plain lines
         (default 3,000,000, 15 bytes each) on standard output
  child  before its steps, every mode starts a child process of its own that sleeps for an hour;
         its pid goes to tmp/agent-sim.helper-child
  manual a join waits until `agent-sim approve ROOT PHRASE` approves its own phrase; unapproved,
         the phrase expires (after QUARVEL_AGENT_SIM_PHRASE_TTL seconds, default 600) with an
         "error"
It runs only as the copy that `agent-sim init ROOT` installs in ROOT/agent/src, and refuses to run
from anywhere else (the source tree's folder three above it is no data root).
Machine restarts are only recorded: each reboot-now and dismiss-reboot run appends one line
{"request": MODE, "at": SECONDS, "outcome": "done" or "error"} to tmp/agent-sim.machine-restarts.
The service scenario "offline" (tmp/agent-sim.scenario) makes join, leave and report-issue
fail with a network error.
"""

import argparse
import json
import os
import random
import re
import subprocess
import sys
import time
from pathlib import Path
from urllib.parse import urlsplit

# Filled in by `agent-sim init` with the path of quarvel-json-mutex.
INSTALLED_MUTEX_TOOL = "@QUARVEL_JSON_MUTEX@"

PROD_HOST = os.environ.get("QUARVEL_AGENT_SIM_PROD_HOST") or "app.quarvel.example"
DEV_HOST = os.environ.get("QUARVEL_AGENT_SIM_DEV_HOST") or "dev.quarvel.example"

ATTACHMENT_ID = re.compile(r"^[0-9a-f]{32}\.(png|jpg|webp|mp4|mov|webm)$")
CATEGORIES = ("bug", "feature_request", "compliment", "rant", "other")
PHRASE_WORDS = (
    "amber", "birch", "cobalt", "delta", "ember", "fjord", "granite", "harbor", "indigo",
    "juniper", "kestrel", "lumen", "maple", "nectar", "onyx", "pebble", "quartz", "raven",
    "saffron", "tundra", "umber", "violet", "willow", "yarrow", "zephyr",
)


PHRASE_TTL_S = 600


class HelperFailure(Exception):
    """A failure reported to the console as an "error" event."""


def phrase_ttl():
    try:
        ttl = float(os.environ.get("QUARVEL_AGENT_SIM_PHRASE_TTL", ""))
    except ValueError:
        return PHRASE_TTL_S
    return ttl if 0 < ttl <= 86400 else PHRASE_TTL_S


def pairing_folder(root):
    """Joins waiting for `agent-sim approve`: PID.json ({"phrase", "pid", "expires_at"}) per run,
    and PID.approved once approved."""
    return root / "tmp" / "agent-sim.pairing"


def record_machine_restart(root, mode, outcome):
    """The machine-restart stand-in: one JSON line per request. Nothing restarts the machine."""
    line = json.dumps({"request": mode, "at": round(time.time(), 3), "outcome": outcome})
    try:
        (root / "tmp").mkdir(parents=True, exist_ok=True)
        with open(root / "tmp" / "agent-sim.machine-restarts", "a", encoding="utf-8") as f:
            f.write(line + "\n")
    except OSError as e:
        note(f"could not record the machine restart request: {e}")


class NotInDataRoot(Exception):
    """The script does not lie at agent/src/configure_site.py beneath a data root."""


def data_root() -> Path:
    """The data root this script is installed in (ROOT/agent/src/configure_site.py)."""
    script = Path(os.path.abspath(__file__))
    root = script.parent.parent.parent
    if script.parent.name != "src" or script.parent.parent.name != "agent":
        raise NotInDataRoot(
            f"configure_site.py: {script} does not lie in a data root (ROOT/agent/src/configure_site.py): "
            "run the copy that `agent-sim init ROOT` installs")
    return root


def emit(event, value=None):
    line = json.dumps({"event": event, "value": value}, ensure_ascii=False)
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def note(text):
    """A plain log line: forwarded by the host, ignored by the console."""
    sys.stdout.write(f"configure_site: {text}\n")
    sys.stdout.flush()


def log_to_file(root, text):
    try:
        logs = root / "logs"
        logs.mkdir(parents=True, exist_ok=True)
        stamp = time.strftime("%Y-%m-%d %H:%M:%S")
        with open(logs / "configure_site.log", "a", encoding="utf-8") as f:
            f.write(f"{stamp} {text}\n")
    except OSError:
        pass


def switches(root):
    text = os.environ.get("QUARVEL_AGENT_SIM_HELPER")
    if text is None:
        try:
            text = (root / "tmp" / "agent-sim.helper").read_text(encoding="utf-8")
        except OSError:
            text = ""
    return set(text.split())


TRACEBACK_FRAMES = 40


def write_long_traceback():
    """A deep traceback on standard error, as a helper that crashed in recursion prints it."""
    sys.stderr.write("Traceback (most recent call last):\n")
    for depth in range(TRACEBACK_FRAMES):
        sys.stderr.write(f'  File "configure_site.py", line {100 + depth}, in step_{depth}\n')
        sys.stderr.write(f"    return step_{depth + 1}(state)\n")
    sys.stderr.write("RuntimeError: simulated helper crash deep in the stack\n")
    sys.stderr.flush()


def scenario(root):
    try:
        lines = (root / "tmp" / "agent-sim.scenario").read_text(encoding="utf-8").splitlines()
        return lines[0].strip() if lines else "normal"
    except OSError:
        return "normal"


def pretty_json(value) -> bytes:
    text = json.dumps(value, indent=4, ensure_ascii=False)
    return text.replace("\n", "\r\n").encode("utf-8")


def mutex_tool():
    tool = os.environ.get("QUARVEL_JSON_MUTEX") or INSTALLED_MUTEX_TOOL
    if tool and not tool.startswith("@") and os.path.isfile(tool) and os.access(tool, os.X_OK):
        return tool
    return None


def write_json(path: Path, value):
    """Writes an agent JSON file under the shared mutex (atomically without the tool)."""
    data = pretty_json(value)
    tool = mutex_tool()
    if tool:
        done = subprocess.run([tool, "write", str(path)], input=data, capture_output=True)
        if done.returncode != 0:
            why = done.stderr.decode("utf-8", "replace").strip()
            raise OSError(f"could not write {path}: {why}")
        return
    print(f"configure_site: quarvel-json-mutex not found — writing {path} without the lock",
          file=sys.stderr)
    temp = path.with_name(f"{path.name}.{os.getpid()}.0.tmp")
    try:
        with open(temp, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temp, path)
    except OSError:
        try:
            temp.unlink()
        except OSError:
            pass
        raise


def read_config(root):
    path = root / "config" / "config.json"
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        return path, {}
    except (OSError, UnicodeDecodeError) as e:
        raise HelperFailure(f"could not read {path}: {e}")
    if not text.strip():
        return path, {}
    try:
        config = json.loads(text)
    except ValueError as e:
        raise HelperFailure(f"{path} contains invalid JSON: {e}")
    if not isinstance(config, dict):
        raise HelperFailure(f"{path} does not hold a JSON object")
    return path, config


def firebase_of(config):
    section = config.get("firebase")
    if not isinstance(section, dict):
        section = {}
        config["firebase"] = section
    return section


def host_of(url):
    try:
        return urlsplit(url).hostname or ""
    except (TypeError, ValueError):
        return ""


class Helper:
    def __init__(self, root, words):
        self.root = root
        self.words = words
        self.step = 0.0 if "fast" in words else 0.4
        self.approval = 0.2 if "fast" in words else 4.0

    def pause(self, seconds=None):
        time.sleep(self.step if seconds is None else seconds)

    def status(self, text):
        emit("status", text)
        log_to_file(self.root, f"status: {text}")
        self.pause()

    def check_failure_switches(self, failure_text):
        if "traceback" in self.words:
            write_long_traceback()
            sys.exit(1)
        if "crash" in self.words:
            sys.stderr.write("Traceback (most recent call last):\n")
            sys.stderr.write('  File "configure_site.py", line 1, in <module>\n')
            sys.stderr.write("RuntimeError: simulated helper crash\n")
            sys.stderr.flush()
            sys.exit(1)
        if "error" in self.words:
            raise HelperFailure(failure_text)

    def hang(self):
        while "hang" in self.words:
            time.sleep(3600)

    def require_online(self, action):
        if scenario(self.root) == "offline":
            raise HelperFailure(f"could not {action}: quarvel is unreachable — check the network connection")

    # --- join -----------------------------------------------------------------------------

    def join(self, server):
        path, config = read_config(self.root)
        firebase = firebase_of(config)
        if server is None:
            server = "dev" if host_of(firebase.get("api_base")) == DEV_HOST else "prod"
        host = DEV_HOST if server == "dev" else PROD_HOST
        note(f"pairing with {host} (server {server})")
        self.status(f"contacting {host}")
        self.require_online("request a pairing phrase")
        rng = random.Random()
        phrase = "-".join(rng.sample(PHRASE_WORDS, 3)) + f"-{rng.randrange(10, 100)}"
        manual = "manual" in self.words
        ttl = phrase_ttl() if manual else PHRASE_TTL_S
        # A manual join says that it waits before it shows the phrase, so that whoever sees the
        # phrase can approve it at once.
        waiting = self.wait_for_approval(phrase, ttl) if manual else None
        emit("phrase", {
            "pairPhrase": phrase,
            "pairingUrl": f"https://{host}/add?phrase={phrase}",
            "verificationUri": f"https://{host}/add",
            "expiresIn": int(ttl) if float(ttl).is_integer() else ttl,
        })
        log_to_file(self.root, f"phrase {phrase} issued by {host}")
        self.status(f"waiting for approval at {host}/add")
        self.hang()
        if manual:
            self.await_approval(phrase, *waiting)
        else:
            self.pause(self.approval)
        self.check_failure_switches("the pairing phrase expired before it was approved")

        site_id = "site-" + "".join(rng.choice("abcdefghjkmnpqrstuvwxyz23456789") for _ in range(8))
        self.status("approved — saving the site settings")
        path, config = read_config(self.root)
        firebase = firebase_of(config)
        firebase["enabled"] = True
        firebase["site_id"] = site_id
        firebase["site_name"] = "Riverside Showroom" if server == "prod" else "QA Bench"
        firebase["api_base"] = f"https://{host}/api/v1"
        config["environment"] = "development" if server == "dev" else "production"
        try:
            write_json(path, config)
        except OSError as e:
            raise HelperFailure(str(e))

        self.status("restarting the service")
        restarted = True
        try:
            (self.root / "tmp").mkdir(parents=True, exist_ok=True)
            (self.root / "tmp" / "restart.flag").write_bytes(b"restart_requested")
        except OSError as e:
            note(f"could not ask for a service restart: {e}")
            restarted = False
        emit("authorized", {"siteId": site_id, "serviceRestarted": restarted})
        emit("done", {"siteId": site_id, "server": server})
        log_to_file(self.root, f"joined {site_id} on {host}")

    def wait_for_approval(self, phrase, ttl):
        """Writes the file that tells `agent-sim approve` this run waits for `phrase`; returns
        (pending file, deadline) for await_approval."""
        folder = pairing_folder(self.root)
        pending = folder / f"{os.getpid()}.json"
        try:
            folder.mkdir(parents=True, exist_ok=True)
            temp = folder / f"{os.getpid()}.json.tmp"
            temp.write_text(json.dumps({"phrase": phrase, "pid": os.getpid(),
                                        "expires_at": round(time.time() + ttl, 3)}), encoding="utf-8")
            os.replace(temp, pending)
        except OSError as e:
            raise HelperFailure(f"could not wait for the approval: {e}")
        log_to_file(self.root, f"phrase {phrase} waits for approval (pid {os.getpid()})")
        return pending, time.monotonic() + ttl

    def await_approval(self, phrase, pending, deadline):
        """Waits until `agent-sim approve` approves this run's phrase, or fails once it expires."""
        approved = pending.with_name(f"{os.getpid()}.approved")
        try:
            while True:
                try:
                    if approved.read_text(encoding="utf-8").strip() == phrase:
                        log_to_file(self.root, f"phrase {phrase} approved")
                        return
                except OSError:
                    pass
                if time.monotonic() >= deadline:
                    log_to_file(self.root, f"phrase {phrase} expired")
                    raise HelperFailure("the pairing phrase expired before it was approved")
                time.sleep(0.1)
        finally:
            for path in (pending, approved):
                try:
                    path.unlink()
                except OSError:
                    pass

    # --- leave ----------------------------------------------------------------------------

    def leave(self):
        path, config = read_config(self.root)
        firebase = firebase_of(config)
        site_id = firebase.get("site_id") if isinstance(firebase.get("site_id"), str) else ""
        site = firebase.get("site_name") or site_id
        self.status("stopping the service")
        if not site_id:
            self.hang()
            self.check_failure_switches("could not leave the site: this machine is not in one")
            self.status("this machine is not in a site — nothing to remove")
            emit("done", {"deregistered": False, "siteId": ""})
            return
        self.require_online(f"remove this machine from {site}")
        self.status(f"removing this machine from {site}")
        self.hang()
        self.check_failure_switches(f"could not deregister this machine from {site}: the server answered 503")
        firebase["site_id"] = ""
        firebase.pop("site_name", None)
        try:
            write_json(path, config)
        except OSError as e:
            raise HelperFailure(str(e))
        self.status("restarting the service")
        emit("done", {"deregistered": True, "siteId": site_id})
        log_to_file(self.root, f"left {site_id}")

    # --- report-issue ---------------------------------------------------------------------

    def report_issue(self, payload_path):
        try:
            raw = Path(payload_path).read_text(encoding="utf-8")
        except (OSError, UnicodeDecodeError) as e:
            raise HelperFailure(f"could not read the issue report {payload_path}: {e}")
        try:
            payload = json.loads(raw)
        except ValueError as e:
            raise HelperFailure(f"the issue report is not valid JSON: {e}")
        if not isinstance(payload, dict):
            raise HelperFailure("the issue report is not a JSON object")
        category = payload.get("category")
        description = payload.get("description")
        if category not in CATEGORIES:
            raise HelperFailure(f"the issue report has an unknown category: {category!r}")
        if not isinstance(description, str) or not description.strip():
            raise HelperFailure("the issue report has no description")
        attach_logs = payload.get("attachLogs") is True
        screenshots = payload.get("screenshots") if isinstance(payload.get("screenshots"), list) else []
        videos = payload.get("videos") if isinstance(payload.get("videos"), list) else []

        self.status("collecting system information")
        self.require_online("send the issue report")
        folder = self.root / "ipc" / "issue-attachments"

        def present(ids):
            found = []
            for item in ids:
                if isinstance(item, str) and ATTACHMENT_ID.match(item) and (folder / item).is_file():
                    found.append(item)
                else:
                    note(f"attachment {item!r} is not staged — skipped")
            return found

        shots = present(screenshots)
        clips = present(videos)
        if attach_logs:
            self.status("attaching the service logs")
        if shots:
            self.status(f"uploading {len(shots)} screenshot{'s' if len(shots) != 1 else ''}")
        if clips:
            self.status(f"uploading {len(clips)} video{'s' if len(clips) != 1 else ''}")
        self.status("sending the report")
        self.wait_while_hung()
        self.check_failure_switches("could not send the issue report: the server answered 503")

        number = self.next_issue_number()
        self.take_attachments(folder, number, shots + clips)
        record = {
            "issueNumber": number,
            "sentAt": int(time.time()),
            "payload": payload,
            "logsAttached": attach_logs,
            "screenshotsAttached": shots,
            "videosAttached": clips,
        }
        issues = self.root / "logs" / "issues"
        issues.mkdir(parents=True, exist_ok=True)
        (issues / f"issue-{number}.json").write_bytes(pretty_json(record))
        emit("done", {
            "issueNumber": number,
            "logsAttached": attach_logs,
            "screenshotsAttached": len(shots),
            "videosAttached": len(clips),
        })
        log_to_file(self.root, f"issue {number} sent ({category})")

    def wait_while_hung(self):
        """Stalls while the hang switch is set, and goes on once it is removed (the switches
        read then stay in force for the rest of the run)."""
        while "hang" in self.words:
            time.sleep(0.1)
            self.words = switches(self.root)

    def take_attachments(self, folder, number, ids):
        """Moves the sent files, unchanged, from the staging folder to logs/issues/issue-N/."""
        sent = self.root / "logs" / "issues" / f"issue-{number}"
        try:
            sent.mkdir(parents=True, exist_ok=True)
            for item in dict.fromkeys(ids):
                os.replace(folder / item, sent / item)
        except OSError as e:
            raise HelperFailure(f"could not send the issue report: {e}")

    def next_issue_number(self):
        counter = self.root / "tmp" / "agent-sim.issue-counter"
        try:
            number = int(counter.read_text(encoding="utf-8").strip()) + 1
        except (OSError, ValueError):
            number = 1042
        try:
            counter.parent.mkdir(parents=True, exist_ok=True)
            counter.write_text(str(number), encoding="utf-8")
        except OSError:
            pass
        return number

    # --- reboot ---------------------------------------------------------------------------

    def reboot_now(self):
        self.status("restarting this machine")
        self.hang()
        self.checked_machine_request("reboot-now",
                                     "the machine restart was refused: a shutdown is already in progress")
        log_to_file(self.root, "machine restart requested (simulated — nothing is restarted)")
        emit("done", {"rebooting": True})

    def dismiss_reboot(self):
        self.status("cancelling the pending machine restart")
        self.hang()
        self.checked_machine_request("dismiss-reboot", "could not cancel the pending machine restart")
        log_to_file(self.root, "machine restart dismissed")
        emit("done", {"dismissed": True})

    def checked_machine_request(self, mode, failure_text):
        """Applies the failure switches to a machine-restart request and records its outcome."""
        try:
            self.check_failure_switches(failure_text)
        except (HelperFailure, SystemExit):
            record_machine_restart(self.root, mode, "error")
            raise
        record_machine_restart(self.root, mode, "done")


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="configure_site.py",
                                     description="site settings of the quarvel agent (simulated)")
    modes = parser.add_mutually_exclusive_group(required=True)
    modes.add_argument("--json-progress", action="store_true", help="join a site, printing progress as JSON lines")
    modes.add_argument("--leave", action="store_true", help="remove this machine from its site")
    modes.add_argument("--report-issue", metavar="PAYLOAD", help="send the issue report in PAYLOAD")
    modes.add_argument("--reboot-now", action="store_true", help="restart the machine now")
    modes.add_argument("--dismiss-reboot", action="store_true", help="cancel a pending machine restart")
    parser.add_argument("--server", choices=("prod", "dev"), help="pairing server (join only)")
    args = parser.parse_args(argv)
    if args.server is not None and not args.json_progress:
        parser.error("--server is only for --json-progress")
    return args


def flood_lines():
    """Prints many short plain lines as fast as the pipe takes them."""
    count = int(os.environ.get("QUARVEL_AGENT_SIM_FLOOD_LINES", "3000000"))
    out = sys.stdout.buffer
    sys.stdout.flush()
    for start in range(0, count, 10000):
        out.write(b"".join(b"flood %08d\n" % i for i in range(start, min(count, start + 10000))))
    out.flush()


def start_child(root):
    """Starts a child that outlives this helper unless its process group is ended."""
    child = subprocess.Popen(["sleep", "3600"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    (root / "tmp").mkdir(parents=True, exist_ok=True)
    (root / "tmp" / "agent-sim.helper-child").write_text(f"{child.pid}\n", encoding="utf-8")


def main(argv=None):
    try:
        sys.stdout.reconfigure(encoding="utf-8")
        sys.stderr.reconfigure(encoding="utf-8")
    except AttributeError:
        pass
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        root = data_root()
    except NotInDataRoot as e:
        print(e, file=sys.stderr)
        return 2
    helper = Helper(root, switches(root))
    mode = ("join" if args.json_progress else "leave" if args.leave else
            "report-issue" if args.report_issue is not None else
            "reboot-now" if args.reboot_now else "dismiss-reboot")
    note(f"simulated agent helper — mode {mode}")
    log_to_file(root, f"mode {mode} started (pid {os.getpid()})")
    if "child" in helper.words:
        start_child(root)
    if "flood" in helper.words:
        flood_lines()
    try:
        if mode == "join":
            helper.join(args.server)
        elif mode == "leave":
            helper.leave()
        elif mode == "report-issue":
            helper.report_issue(args.report_issue)
        elif mode == "reboot-now":
            helper.reboot_now()
        else:
            helper.dismiss_reboot()
    except HelperFailure as e:
        emit("error", str(e))
        log_to_file(root, f"mode {mode} failed: {e}")
        print(f"configure_site: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
