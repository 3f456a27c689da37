"""Tests of the simulated agent: python3 -m unittest discover tools/agent-sim"""

import contextlib
import fcntl
import importlib.machinery
import importlib.util
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
SIM = HERE / "agent-sim"
EVENTS = ("phrase", "status", "authorized", "done", "error")
TERMINAL = ("authorized", "done", "error")


def load_sim():
    loader = importlib.machinery.SourceFileLoader("agent_sim", str(SIM))
    spec = importlib.util.spec_from_loader("agent_sim", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def wait_for(predicate, timeout=60.0, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def read_json(path):
    try:
        return json.loads(Path(path).read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return None


def write_console_json(path, value):
    """Writes a document the way the console does: pretty, 4 spaces, CRLF, atomic."""
    path = Path(path)
    temp = path.with_name(path.name + ".test.tmp")
    temp.write_bytes(json.dumps(value, indent=4).replace("\n", "\r\n").encode())
    os.replace(temp, path)


def end_process(proc):
    """Kills proc when it still runs, waits for it and closes its pipes."""
    if proc.poll() is None:
        proc.kill()
    with proc:  # leaving closes the pipes and waits
        pass


class SimTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="agent-sim-test-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.root = self.tmp / "root"
        self.env = dict(os.environ)
        self.env.pop("QUARVEL_AGENT_SIM_HELPER", None)

    def sim(self, *args, env=None, check=True):
        done = subprocess.run([sys.executable, str(SIM), *map(str, args)], capture_output=True,
                              text=True, env=env or self.env, timeout=60)
        if check and done.returncode != 0:
            self.fail(f"agent-sim {' '.join(map(str, args))} failed: {done.stderr}")
        return done

    def init(self, *extra):
        return self.sim("init", self.root, *extra)

    def run_sim(self, *extra, stderr=subprocess.DEVNULL):
        """Starts `agent-sim run` at the test's interval; it counts its passes in self.pass_marker."""
        self.pass_marker = self.tmp / "passes"
        return subprocess.Popen([sys.executable, str(SIM), "run", str(self.root), "--interval",
                                 str(self.interval), "--no-start-delay", "--pass-marker", str(self.pass_marker),
                                 *extra], env=self.env, stdout=subprocess.DEVNULL, stderr=stderr)

    def passes_done(self):
        try:
            return int(self.pass_marker.read_text(encoding="utf-8"))
        except (OSError, ValueError):
            return 0

    def passes(self, count):
        """Waits until the running simulator has ended `count` more passes, each of which
        supervised, wrote or backdated the status and took the manager's requests."""
        target = self.passes_done() + count
        wait_for(lambda: self.passes_done() >= target, what=f"{count} passes of the simulator")

    def config(self):
        return json.loads((self.root / "config" / "config.json").read_text(encoding="utf-8"))


class InitTest(SimTestCase):
    def test_creates_the_agent_layout(self):
        self.init()
        for folder in ("tmp", "logs", "ipc", "config", "agent/src", "python"):
            self.assertTrue((self.root / folder).is_dir(), folder)
        self.assertEqual((self.root / "agent" / "VERSION").read_bytes(), b"4.1.22\r\n")

        python = self.root / "python" / "python.exe"
        self.assertTrue(os.access(python, os.X_OK))
        out = subprocess.run([str(python), "-c", "import sys; print(sys.argv[1:])", "a", "b c"],
                             capture_output=True, text=True, check=True).stdout
        self.assertEqual(out.strip(), "['a', 'b c']")
        helper = (self.root / "agent" / "src" / "configure_site.py").read_text(encoding="utf-8")
        self.assertNotIn("@QUARVEL_JSON_MUTEX@", helper)

    def test_config_is_written_like_the_agent(self):
        self.init()
        raw = (self.root / "config" / "config.json").read_bytes()
        self.assertNotRegex(raw, rb"[^\r]\n", "every line break is CRLF")
        self.assertFalse(raw.endswith(b"\n"), "no final line break")
        for line in raw.split(b"\r\n"):
            indent = len(line) - len(line.lstrip(b" "))
            self.assertEqual(indent % 4, 0, line)
        self.assertIn(b'"time_to_init": 10.0', raw)

        config = json.loads(raw)
        self.assertEqual(config["firebase"]["api_base"], "https://app.quarvel.example/api/v1")
        self.assertTrue(config["firebase"]["site_id"])
        self.assertIsInstance(config["environment"], str)
        big = re.findall(rb"\d{17,}", raw)
        self.assertTrue(any(int(n) > 2 ** 53 for n in big), "an integer beyond 2^53")

        processes = config["processes"]
        self.assertTrue(4 <= len(processes) <= 6)
        for entry in processes:
            self.assertRegex(entry["id"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
            for key in ("name", "exe_path", "cwd", "priority", "visibility", "schedules"):
                self.assertIn(key, entry)
        modes = {e.get("launch_mode", "legacy") for e in processes}
        self.assertTrue({"always", "scheduled", "off", "legacy"} <= modes)
        blocks = [b for e in processes for b in (e["schedules"] or [])]
        self.assertTrue(blocks)
        for block in blocks:
            self.assertIsInstance(block["colorIndex"], int)
            self.assertTrue(all(re.fullmatch(r"\d\d:\d\d", r[k]) for r in block["ranges"] for k in ("start", "stop")))

    def test_init_keeps_an_existing_config_unless_forced(self):
        self.init()
        path = self.root / "config" / "config.json"
        path.write_bytes(b'{\r\n    "processes": []\r\n}')
        self.init()
        self.assertEqual(self.config(), {"processes": []})
        self.init("--force")
        self.assertTrue(self.config()["processes"])

    def test_unknown_scenario_is_refused(self):
        done = self.sim("init", self.root, "--scenario", "sideways", check=False)
        self.assertEqual(done.returncode, 2)
        self.assertIn("unknown scenario", done.stderr)


class MutexToolTest(SimTestCase):
    def test_writes_go_through_the_mutex_tool(self):
        calls = self.tmp / "calls"
        tool = self.tmp / "fake-mutex"
        tool.write_text(f'#!/bin/sh\necho "$@" >> {calls}\ncat > "$2"\necho acquired\n')
        tool.chmod(0o755)
        self.env["QUARVEL_JSON_MUTEX"] = str(tool)
        out = self.init().stdout
        self.assertIn("lock acquired", out)
        self.assertEqual(calls.read_text().split(), ["write", str(self.root / "config" / "config.json")])
        self.assertTrue(self.config()["processes"])

        # the installed helper finds the tool too
        self.env["QUARVEL_AGENT_SIM_HELPER"] = "fast"
        subprocess.run([str(self.root / "python" / "python.exe"),
                        str(self.root / "agent" / "src" / "configure_site.py"), "--leave"],
                       env=self.env, capture_output=True, check=True)
        self.assertEqual(calls.read_text().count("config.json"), 2)
        self.assertEqual(self.config()["firebase"]["site_id"], "")

    def test_missing_tool_falls_back_to_a_plain_write(self):
        self.env["QUARVEL_JSON_MUTEX"] = str(self.tmp / "no-such-tool")
        done = self.init()
        self.assertIn("quarvel-json-mutex not found", done.stderr)
        self.assertTrue(self.config()["processes"])
        self.assertEqual([p.name for p in (self.root / "config").iterdir()], ["config.json"])


class ScheduleTest(unittest.TestCase):
    def test_schedule_windows(self):
        sim = load_sim()
        night = [{"days": ["fri"], "ranges": [{"start": "22:00", "stop": "02:00"}]}]
        office = [{"days": [], "ranges": [{"start": "09:00", "stop": "17:00"}]}]
        cases = [  # 2024-06-07 is a friday
            (night, "2024-06-07 23:00", True),
            (night, "2024-06-08 01:59", True),
            (night, "2024-06-08 02:00", False),
            (night, "2024-06-07 21:59", False),
            (night, "2024-06-06 23:00", False),
            (office, "2024-06-09 09:00", True),   # empty days: every day
            (office, "2024-06-09 17:00", False),
            (None, "2024-06-09 03:00", True),     # no schedule: runs at all times
            ([{"days": ["mon"], "ranges": [{"start": "9", "stop": "x"}]}], "2024-06-09 03:00", True),
        ]
        for schedules, when, expected in cases:
            with self.subTest(schedules=schedules, when=when):
                self.assertEqual(sim.in_schedule(schedules, time.strptime(when, "%Y-%m-%d %H:%M")), expected)


class RunTest(SimTestCase):
    interval = 0.2

    def setUp(self):
        super().setUp()
        self.init()
        self.start()

    def start(self, *extra):
        self.proc = self.run_sim(*extra, stderr=subprocess.PIPE)
        self.addCleanup(self.stop)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stderr.close()
        return self.proc.returncode

    def status(self):
        return read_json(self.root / "tmp" / "service_status.json") or {}

    def states(self):
        return read_json(self.root / "tmp" / "app_states.json") or {}

    def running(self, process_id):
        """The pids of the process's RUNNING entries."""
        return [int(pid) for pid, e in self.states().items()
                if e.get("id") == process_id and e.get("status") == "RUNNING"]

    def process_id(self, name):
        return next(p["id"] for p in self.config()["processes"] if p["name"] == name)

    def edit_config(self, change):
        config = self.config()
        change(config)
        write_console_json(self.root / "config" / "config.json", config)

    def mark(self, pid, status):
        states = self.states()
        states[str(pid)]["status"] = status
        write_console_json(self.root / "tmp" / "app_states.json", states)

    def log_text(self):
        return (self.root / "logs" / "agent.log").read_text(encoding="utf-8")

    def test_writes_status_and_app_states(self):
        status = wait_for(lambda: self.status().get("firebase", {}).get("connected") and self.status(),
                          what="a connected status")
        self.assertIs(status["service"]["running"], True)
        self.assertEqual(status["service"]["version"], "4.1.22")
        self.assertEqual(status["firebase"]["site_id"], self.config()["firebase"]["site_id"])
        self.assertEqual(status["firebase"]["site_name"], "Riverside Showroom")
        self.assertEqual(status["health"]["status"], "ok")
        self.assertIs(status["kelpo"]["active"], False)
        self.assertIs(status["keep_awake"]["wanted"], True)

        always = {p["id"]: p["exe_path"] for p in self.config()["processes"]
                  if p.get("launch_mode", "always") == "always" and p.get("autolaunch")}
        wait_for(lambda: all(self.running(i) for i in always), what="every always-on process running")
        states = self.states()
        for pid, entry in states.items():
            self.assertRegex(pid, r"^[1-9]\d*$")
            self.assertEqual(list(entry)[:3], ["id", "status", "timestamp"])
            self.assertIsInstance(entry["timestamp"], float)
        for process_id, exe in always.items():
            pid = self.running(process_id)[0]
            self.assertEqual(os.readlink(f"/proc/{pid}/exe"), exe)
        raw = (self.root / "tmp" / "app_states.json").read_bytes()
        self.assertNotRegex(raw, rb"[^\r]\n")

    def test_reacts_to_the_flag_files(self):
        wait_for(lambda: self.status().get("firebase", {}).get("connected"), what="connected")
        (self.root / "tmp" / "restart.flag").write_bytes(b"restart_requested")
        wait_for(lambda: not (self.root / "tmp" / "restart.flag").exists(), what="restart.flag taken")
        wait_for(lambda: self.status()["service"]["restarts"] == 1, what="the relaunch")
        self.assertIn("restart flag found (restart_requested)", self.log_text())

        self.sim("scenario", self.root, "kelpo-session")
        kelpo = wait_for(lambda: self.status()["kelpo"]["active"] and self.status()["kelpo"], what="kelpo")
        self.assertEqual((kelpo["viewers"], kelpo["controllers"], kelpo["indicator"]), (2, 1, "tray"))
        self.assertGreater(kelpo["since"], 0)
        (self.root / "tmp" / "kelpo_kill.flag").write_bytes(b"local_tray")
        wait_for(lambda: self.status()["kelpo"]["active"] is False, what="the kelpo session ended")
        self.assertFalse((self.root / "tmp" / "kelpo_kill.flag").exists())

    def test_follows_config_edits(self):
        sensor = self.process_id("Sensor Bridge")
        sensor_pid = wait_for(lambda: self.running(sensor), what="sensor bridge running")[0]
        added = [
            {"id": "0d9c8b7a-6f5e-4d3c-8b2a-1f0e9d8c7b6a", "name": "Vendor Tool",
             "exe_path": sys.executable, "launch_mode": "always", "autolaunch": True},
            {"id": "1e2d3c4b-5a69-4788-9a0b-c1d2e3f4a5b6", "name": "Missing App",
             "exe_path": "/opt/vendor/missing/missing.exe", "launch_mode": "always", "autolaunch": True},
        ]
        self.edit_config(lambda c: (c["processes"].extend(added),
                                    c["processes"].remove(next(p for p in c["processes"] if p["id"] == sensor))))

        pid = wait_for(lambda: self.running(added[0]["id"]), what="the added process running")[0]
        # a program outside the sample apps is played by a stand-in of the same name
        self.assertEqual(os.path.basename(os.readlink(f"/proc/{pid}/exe")), os.path.basename(sys.executable))
        wait_for(lambda: any(e["id"] == added[1]["id"] and e["status"] == "LAUNCH_FAILED"
                             for e in self.states().values()), what="LAUNCH_FAILED of a missing program")
        wait_for(lambda: all(e["id"] != sensor for e in self.states().values()), what="removed entries gone")
        # a process removed from the list is no longer supervised, but left running
        self.addCleanup(lambda: os.kill(sensor_pid, signal.SIGKILL))
        with open(f"/proc/{sensor_pid}/stat", encoding="utf-8") as stat:
            self.assertNotIn(stat.read().rsplit(")", 1)[1].split()[0], ("Z", "X"))
        self.assertIn("left Sensor Bridge", self.log_text())

    def test_console_markers_and_relaunch(self):
        audio = self.process_id("Audio Zones")
        old = wait_for(lambda: self.running(audio), what="audio zones running")[0]
        # kill from the console: terminate, then mark KILLED; the launch mode is on, so it comes back
        os.kill(old, signal.SIGKILL)
        self.mark(old, "KILLED")
        new = wait_for(lambda: self.running(audio), what="the relaunch")[0]
        self.assertNotEqual(new, old)
        wait_for(lambda: self.states().get(str(old), {}).get("status") == "KILLED", what="KILLED kept")

        # restart of a process whose launch mode is off: started once more, then left alone
        signage = self.process_id("Signage Player")
        first = wait_for(lambda: self.running(signage), what="signage running")[0]
        self.edit_config(lambda c: next(p for p in c["processes"] if p["id"] == signage).update(launch_mode="off"))
        wait_for(lambda: "Signage Player: launch mode off" in self.log_text(), what="the mode change")
        self.mark(first, "RESTARTING")
        os.kill(first, signal.SIGKILL)
        second = wait_for(lambda: self.running(signage), what="the restart")[0]
        self.assertNotEqual(second, first)
        os.kill(second, signal.SIGKILL)
        wait_for(lambda: self.states().get(str(second), {}).get("status") == "STOPPED", what="stopped")
        self.passes(4)
        self.assertEqual(self.running(signage), [])

    def test_scenarios(self):
        wait_for(lambda: self.status().get("firebase", {}).get("connected"), what="connected")
        status_file = self.root / "tmp" / "service_status.json"
        marker = self.root / "logs" / "update_in_progress.json"

        def age():
            return time.time() - status_file.stat().st_mtime

        self.sim("scenario", self.root, "health-error:auth_error")
        health = wait_for(lambda: self.status()["health"]["status"] == "error" and self.status()["health"],
                          what="the health error")
        self.assertEqual(health["error_code"], "auth_error")
        self.assertIs(self.status()["firebase"]["connected"], False)
        wait_for(lambda: any(e["status"] == "STALLED" for e in self.states().values()), what="STALLED")

        self.sim("scenario", self.root, "offline")
        wait_for(lambda: self.status()["health"]["status"] == "unknown", what="offline")
        self.assertIs(self.status()["firebase"]["connected"], False)

        for name in ("stale", "stopped", "update"):
            with self.subTest(scenario=name):
                self.sim("scenario", self.root, name)
                wait_for(lambda: age() > 120, what=f"a stale status file in {name}")
                self.passes(3)
                self.assertGreater(age(), 120, "no status updates while the service is down")
        self.assertIs(self.status()["service"]["running"], False)
        started_at = read_json(marker)["started_at"]
        self.assertLess(abs(time.mktime(time.strptime(started_at, "%Y-%m-%d %H:%M:%S")) - time.time()), 60)

        self.sim("scenario", self.root, "normal")
        wait_for(lambda: age() < 60 and self.status()["service"]["running"], what="a fresh status")
        self.assertFalse(marker.exists())

    def test_stops_cleanly_on_sigterm(self):
        ids = [p["id"] for p in self.config()["processes"] if p.get("launch_mode") == "always"]
        wait_for(lambda: all(self.running(i) for i in ids), what="processes running")
        pids = [pid for i in ids for pid in self.running(i)]
        self.assertEqual(self.stop(), 0)
        for pid in pids:
            self.assertFalse(os.path.exists(f"/proc/{pid}") and
                             "Z" not in Path(f"/proc/{pid}/stat").read_text().split()[2], pid)
        self.assertIs(self.status()["service"]["running"], False)
        self.assertFalse((self.root / "tmp" / "agent-sim.pid").exists())


class StaleEntryTest(RunTest):
    def test_a_stale_entry_is_kept_in_every_write_until_cleared(self):
        signage = self.process_id("Signage Player")
        real = wait_for(lambda: self.running(signage), what="signage running")[0]
        foreign = subprocess.Popen(["sleep", "60"])
        self.addCleanup(foreign.wait)
        self.addCleanup(foreign.kill)

        self.sim("stale", self.root, foreign.pid, "--process", "Signage Player")
        entry = wait_for(lambda: self.states().get(str(foreign.pid)), what="the stale entry")
        self.assertEqual((entry["id"], entry["status"]), (signage, "RUNNING"))
        self.assertGreater(entry["timestamp"], self.states()[str(real)]["timestamp"])
        # The agent's later writes keep it: the real instance ends and is relaunched.
        os.kill(real, signal.SIGKILL)
        wait_for(lambda: self.states().get(str(real), {}).get("status") == "STOPPED", what="the end")
        relaunched = wait_for(lambda: [p for p in self.running(signage) if p != foreign.pid], what="the relaunch")
        self.assertNotIn(real, relaunched)
        self.assertEqual(self.states()[str(foreign.pid)], entry)

        self.assertEqual(self.sim("stale", self.root, "--process", "Signage Player", check=False).returncode, 2)
        self.assertEqual(self.sim("stale", self.root, "7", "--process", "nobody", check=False).returncode, 2)
        self.sim("stale", self.root, "--clear")
        wait_for(lambda: str(foreign.pid) not in self.states(), what="the stale entry gone")


class WindowSampleTest(SimTestCase):
    def test_windowed_samples_run_with_their_close_mode_and_journal(self):
        sim = load_sim()
        program = self.tmp / "apps" / "AudioZones.exe"
        program.parent.mkdir(parents=True)
        program.write_bytes(b"")
        self.assertIsNone(sim.window_sample_argv(self.root, program, "Audio Zones"))
        for mode, extra in (("close", []), ("ignore", ["--ignore-close"])):
            Path(str(program) + ".window").write_text(mode + "\n", encoding="utf-8")
            journal = self.root / "tmp" / "agent-sim" / "close-requests.jsonl"
            self.assertEqual(sim.window_sample_argv(self.root, program, "Audio Zones"),
                             [str(program), "--journal", str(journal), "--title", "Audio Zones", *extra])
            self.assertTrue(journal.parent.is_dir())

    def test_init_installs_one_closing_one_ignoring_sample_and_leaves_the_rest_windowless(self):
        tool = load_sim().x11_sample_path()
        self.assertTrue(tool.is_file(), f"quarvel-x11-sample is not built at {tool}: run scripts/build.sh first")
        self.init()
        modes = {}
        for entry in self.config()["processes"]:
            exe = Path(entry["exe_path"])
            marker = Path(str(exe) + ".window")
            modes[entry["name"]] = marker.read_text().strip() if marker.exists() else None
            if marker.exists():
                self.assertEqual(exe.read_bytes(), tool.read_bytes())
        self.assertEqual(modes["Signage Player"], "close")
        self.assertEqual(modes["Audio Zones"], "ignore")
        self.assertIsNone(modes["Sensor Bridge"])


class ManagerCase(SimTestCase):
    def setUp(self):
        super().setUp()
        self.manager = self.tmp / "service-manager.json"
        self.env["QUARVEL_SERVICE_MANAGER"] = f"sim:{self.manager}"

    def manager_doc(self):
        return read_json(self.manager) or {}

    def journal(self):
        path = Path(f"{self.manager}.journal")
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


class ServiceManagerTest(ManagerCase):
    """The simulated service manager's file as the simulator and `agent-sim service` keep it."""

    def test_init_and_service_set_the_fields(self):
        self.init("--scenario", "stopped")
        self.assertEqual(self.manager_doc(), {"installed": True, "state": "stopped", "start_type": "auto_start",
                                              "access_denied": False, "elevation": "accept", "fail": {},
                                              "hold": None})
        self.sim("service", self.root, "installed=false", "start_type=disabled", "access_denied=true",
                 "elevation=decline", "fail.start=1053", "fail.connect=1722", "hold=start_pending")
        self.sim("service", self.root, "fail.connect=")
        doc = self.manager_doc()
        self.assertEqual((doc["installed"], doc["start_type"], doc["access_denied"], doc["elevation"],
                          doc["fail"], doc["hold"]),
                         (False, "disabled", True, "decline", {"start": 1053}, "start_pending"))
        self.assertEqual([(e["call"], e["by"]) for e in self.journal()], [("set", "agent-sim")] * 2)

        # bad input is refused and changes nothing; an unreadable file is reported and kept
        before = self.manager.read_bytes()
        for words in (["state=sleeping"], ["installed=yes"], ["fail.reboot=5"], ["fail.start=abc"],
                      ["colour=red"], ["state"]):
            with self.subTest(words=words):
                done = self.sim("service", self.root, *words, check=False)
                self.assertEqual(done.returncode, 2)
                self.assertIn("agent-sim: ", done.stderr)
        self.assertEqual(self.manager.read_bytes(), before)
        self.manager.write_text("{torn", encoding="utf-8")
        done = self.sim("service", self.root, "state=running", check=False)
        self.assertEqual(done.returncode, 1)
        self.assertIn("is not JSON", done.stderr)
        self.assertEqual(self.manager.read_text(encoding="utf-8"), "{torn")

    def test_manager_option_wins_over_the_environment(self):
        other = self.tmp / "other.json"
        self.init("--manager", other)
        self.assertEqual(read_json(other)["state"], "running")
        self.assertFalse(self.manager.exists())

    def test_concurrent_writers_lose_no_change(self):
        self.manager.write_text('{"state": "stopped"}', encoding="utf-8")
        times = 100
        code = (
            "import importlib.machinery, importlib.util, sys\n"
            f"loader = importlib.machinery.SourceFileLoader('agent_sim', {str(SIM)!r})\n"
            "spec = importlib.util.spec_from_loader('agent_sim', loader)\n"
            "sim = importlib.util.module_from_spec(spec); loader.exec_module(sim)\n"
            "key = sys.argv[1]\n"
            f"for _ in range({times}):\n"
            f"    sim.update_manager({str(self.manager)!r}, lambda d: d.update({{key: d.get(key, 0) + 1}}) or True)\n"
        )
        writers = [subprocess.Popen([sys.executable, "-c", code, key]) for key in ("a", "b", "c")]
        for writer in writers:
            self.assertEqual(writer.wait(60), 0)
        doc = self.manager_doc()
        self.assertEqual((doc["a"], doc["b"], doc["c"], doc["state"]), (times, times, times, "stopped"))
        self.assertEqual([p.name for p in self.tmp.iterdir() if p.name.endswith(".tmp")], [])


class ServiceManagerRunTest(ManagerCase):
    """The running simulator finishes the starts and stops asked of the manager."""

    interval = 0.2

    def setUp(self):
        super().setUp()
        self.init("--scenario", "stopped")
        self.proc = self.run_sim()
        self.addCleanup(self.stop_sim)

    def stop_sim(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(10)

    def status(self):
        return read_json(self.root / "tmp" / "service_status.json") or {}

    def request(self, state):
        """What the desktop's simulated manager does for a start or stop: the pending state."""
        sim = load_sim()
        sim.update_manager(self.manager, lambda d: d.update(state=state) or True)

    def test_start_then_stop(self):
        # Its first pass has put its starting scenario into the manager.
        self.passes(1)
        self.assertEqual(self.journal(), [])
        self.request("start_pending")
        wait_for(lambda: self.manager_doc()["state"] == "running", what="the service running")
        status = wait_for(lambda: self.status().get("service", {}).get("running") and self.status(),
                          what="a running status")
        self.assertLess(time.time() - status["updated_at"], 60)
        moves = [(e["from"], e["to"]) for e in self.journal() if e["call"] == "transition"]
        self.assertEqual(moves, [("start_pending", "running")])

        self.request("stop_pending")
        asked = time.monotonic()
        wait_for(lambda: self.manager_doc()["state"] == "stopped", what="the service stopped")
        self.assertGreaterEqual(time.monotonic() - asked, 0.8, "stop_pending lasts about a second")
        self.assertIs(self.status()["service"]["running"], False)
        # the journal line follows the file's replacement, still under the lock
        wait_for(lambda: [(e["from"], e["to"]) for e in self.journal() if e["call"] == "transition"][-1]
                 == ("stop_pending", "stopped"), what="the stop journaled")

    def test_scenarios_drive_the_state_and_hold_keeps_it(self):
        self.passes(1)
        for name, state in (("normal", "running"), ("update", "stopped"), ("kelpo-session", "running"),
                            ("stopped", "stopped")):
            with self.subTest(scenario=name):
                self.sim("scenario", self.root, name)
                wait_for(lambda: self.manager_doc()["state"] == state, what=f"{state} in {name}")

        self.sim("service", self.root, "hold=start_pending", "state=start_pending")
        self.passes(5)
        self.assertEqual(self.manager_doc()["state"], "start_pending")
        self.assertIs(self.status()["service"]["running"], False)
        self.sim("service", self.root, "hold=")
        wait_for(lambda: self.manager_doc()["state"] == "running", what="the start once released")

    @contextlib.contextmanager
    def paused(self):
        """Holds the running simulator still (SIGSTOP) while neither the manager's file nor the
        scenario file is locked by it, so that what the block does lands before its next pass."""
        locks = []
        for name in (f"{self.manager}.lock", self.root / "tmp" / "agent-sim" / "scenario.lock"):
            fd = os.open(name, os.O_RDWR | os.O_CREAT, 0o666)
            fcntl.flock(fd, fcntl.LOCK_EX)
            locks.append(fd)
        self.proc.send_signal(signal.SIGSTOP)
        try:
            wait_for(lambda: Path(f"/proc/{self.proc.pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "T",
                     what="the simulator held still")
        finally:
            for fd in locks:
                os.close(fd)
        try:
            yield
        finally:
            self.proc.send_signal(signal.SIGCONT)

    def test_a_scenario_switch_keeps_a_start_or_stop_asked_for_meanwhile(self):
        # The desktop asks for a start or stop after a scenario switch was written and before the
        # simulator took it: the switch moves the service, the request is still carried out.
        cases = (
            # the service before, the switch, the request, the state it ends in
            ("stopped", "stopped", "start_pending", "running"),
            ("stopped", "update", "start_pending", "running"),
            ("normal", "kelpo-session", "stop_pending", "stopped"),
        )
        self.passes(1)
        for before, switch, request, after in cases:
            with self.subTest(before=before, switch=switch, request=request):
                self.sim("scenario", self.root, before)
                wait_for(lambda: self.manager_doc()["state"] == ("stopped" if before == "stopped" else "running"),
                         what=f"the service in {before}")
                self.passes(2)
                with self.paused():
                    self.sim("scenario", self.root, switch)
                    self.request(request)
                wait_for(lambda: self.manager_doc()["state"] == after, timeout=10,
                         what=f"the {request} carried out after the switch to {switch}")
                self.passes(3)
                self.assertEqual(self.manager_doc()["state"], after)
                running = wait_for(lambda: self.status().get("service", {}).get("running") is (after == "running")
                                   and self.status(), what="the status to follow")
                self.assertIs(running["service"]["running"], after == "running")
        moves = [(e["from"], e["to"], e["why"]) for e in self.journal() if e["call"] == "transition"]
        self.assertNotIn(("start_pending", "stopped"), [m[:2] for m in moves], moves)
        self.assertNotIn(("stop_pending", "running"), [m[:2] for m in moves], moves)

    def test_a_switch_with_wait_returns_once_the_simulator_applied_it(self):
        self.passes(1)
        log = self.root / "logs" / "agent.log"
        for name in ("normal", "stopped", "stopped", "health-error:auth_error"):
            with self.subTest(name=name):
                line = " INFO scenario " + name.replace(":", " (") + (")" if ":" in name else "") + "\n"
                seen = log.read_text(encoding="utf-8").count(line)
                with self.paused():
                    switch = subprocess.Popen([sys.executable, str(SIM), "scenario", str(self.root), name,
                                               "--wait", "30"], env=self.env, stdout=subprocess.PIPE,
                                              stderr=subprocess.PIPE, text=True)
                    time.sleep(0.5)  # the switch is written and waits, the simulator still held
                    self.assertIsNone(switch.poll(), "it waits while the simulator has not applied it")
                out, err = switch.communicate(timeout=60)
                self.assertEqual(switch.returncode, 0, err)
                self.assertIn("applied", out)
                # The same name again is applied again: the wait never takes an earlier switch for this one.
                self.assertEqual(log.read_text(encoding="utf-8").count(line), seen + 1)
                want = "stopped" if name == "stopped" else "running"
                self.assertEqual(self.manager_doc()["state"], want)

        self.stop_sim()
        done = self.sim("scenario", self.root, "normal", "--wait", "0.5", check=False)
        self.assertEqual(done.returncode, 1)
        self.assertIn("not applied", done.stderr)

    def test_a_start_does_not_overwrite_a_switch_written_meanwhile(self):
        # The simulator takes a start request just after someone wrote a scenario switch that it has
        # not read yet: the switch is applied, not replaced by the scenario the start goes to.
        self.stop_sim()
        sim = load_sim()
        agent = sim.Agent(self.root, self.interval, start_delays=False, manager=self.manager)
        agent.load_config()
        agent.check_scenario(forced="stopped")
        self.request("start_pending")
        self.sim("scenario", self.root, "update")
        agent.check_manager()
        agent.check_scenario()
        self.assertEqual(agent.scenario, "update")
        self.assertTrue((self.root / "logs" / "update_in_progress.json").exists())
        agent.check_manager()
        self.assertEqual((agent.scenario, self.manager_doc()["state"]), ("normal", "running"))


class HelperTest(SimTestCase):
    def setUp(self):
        super().setUp()
        self.init()
        self.env["QUARVEL_AGENT_SIM_HELPER"] = "fast"

    def helper(self, *args, switches=None):
        env = dict(self.env)
        if switches is not None:
            env["QUARVEL_AGENT_SIM_HELPER"] = switches
        done = subprocess.run([str(self.root / "python" / "python.exe"),
                               str(self.root / "agent" / "src" / "configure_site.py"), *map(str, args)],
                              cwd=self.root / "agent" / "src", env=env, capture_output=True, text=True,
                              timeout=30)
        events = []
        for line in done.stdout.splitlines():
            if not line.lstrip().startswith("{"):
                continue  # plain log text
            event = json.loads(line)
            self.assertEqual(list(event), ["event", "value"], line)
            self.assertIn(event["event"], EVENTS)
            if event["event"] in ("status", "error"):
                self.assertIsInstance(event["value"], str)
            events.append((event["event"], event["value"]))
        return done.returncode, events, done.stderr

    def terminal(self, events):
        return [e for e in events if e[0] in TERMINAL]

    def test_join(self):
        for server, host in ((None, "app.quarvel.example"), ("dev", "dev.quarvel.example"),
                             ("prod", "app.quarvel.example")):
            with self.subTest(server=server):
                code, events, _ = self.helper("--json-progress", *(["--server", server] if server else []))
                self.assertEqual(code, 0)
                names = [e[0] for e in events]
                self.assertLess(names.index("phrase"), names.index("authorized"))
                self.assertIn("status", names[names.index("phrase"):])
                phrase = dict(events)["phrase"]
                self.assertRegex(phrase["pairPhrase"], r"\S")
                self.assertTrue(phrase["pairingUrl"].startswith(f"https://{host}/"))
                self.assertTrue(phrase["verificationUri"].startswith(f"https://{host}/"))
                self.assertEqual(phrase["expiresIn"], 600)
                authorized = dict(events)["authorized"]
                self.assertIs(authorized["serviceRestarted"], True)
                firebase = self.config()["firebase"]
                self.assertEqual(firebase["site_id"], authorized["siteId"])
                self.assertEqual(firebase["api_base"], f"https://{host}/api/v1")
                self.assertEqual((self.root / "tmp" / "restart.flag").read_bytes(), b"restart_requested")

    def test_a_copy_outside_a_data_root_refuses_to_run_and_writes_nothing(self):
        """Its data root is the folder three above the script: from elsewhere (the source tree,
        say) that would be a folder that is no data root."""
        source = HERE / "configure_site.py"
        for place in (None, self.tmp / "tools" / "agent-sim", self.tmp / "elsewhere" / "agent" / "lib"):
            with self.subTest(place=place):
                script = source
                if place is not None:
                    place.mkdir(parents=True)
                    script = place / "configure_site.py"
                    shutil.copy(source, script)
                before = sorted(p for p in self.tmp.rglob("*") if p.name != "configure_site.py")
                done = subprocess.run([sys.executable, str(script), "--leave"], env=self.env,
                                      capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 2, done.stdout)
                self.assertIn(f"configure_site.py: {script} does not lie in a data root "
                              "(ROOT/agent/src/configure_site.py): run the copy that `agent-sim init ROOT` installs",
                              done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertEqual(sorted(p for p in self.tmp.rglob("*") if p.name != "configure_site.py"), before)

    def test_leave_keeps_unknown_keys(self):
        code, events, _ = self.helper("--leave")
        self.assertEqual((code, self.terminal(events)[-1][0]), (0, "done"))
        self.assertIs(self.terminal(events)[-1][1]["deregistered"], True)
        raw = (self.root / "config" / "config.json").read_bytes()
        self.assertEqual(json.loads(raw)["firebase"]["site_id"], "")
        self.assertIn(b'"install_id": 12345678901234567891', raw)
        self.assertIn(b'"time_to_init": 10.0', raw)
        self.assertNotRegex(raw, rb"[^\r]\n")

    def test_report_issue(self):
        staged = self.root / "ipc" / "issue-attachments"
        staged.mkdir(parents=True)
        (staged / ("ab" * 16 + ".png")).write_bytes(b"\x89PNG")
        (staged / ("cd" * 16 + ".mp4")).write_bytes(b"....ftyp")
        payload = self.root / "tmp" / "quarvel-feedback-report-issue-0.json"
        payload.write_text(json.dumps({"category": "bug", "description": "the player froze",
                                       "attachLogs": True, "screenshots": ["ab" * 16 + ".png", "../x.png"],
                                       "videos": ["cd" * 16 + ".mp4"]}, separators=(",", ":")))
        code, events, _ = self.helper("--report-issue", payload)
        self.assertEqual(code, 0)
        done = self.terminal(events)[-1]
        self.assertEqual(done, ("done", {"issueNumber": done[1]["issueNumber"], "logsAttached": True,
                                         "screenshotsAttached": 1, "videosAttached": 1}))
        self.assertTrue((self.root / "logs" / "issues" / f"issue-{done[1]['issueNumber']}.json").is_file())

        for bad in ('{"category":"bug","description":"  "}', "[1]", "{not json"):
            with self.subTest(payload=bad):
                payload.write_text(bad)
                code, events, _ = self.helper("--report-issue", payload)
                self.assertEqual((code, self.terminal(events)[-1][0]), (1, "error"))

    def test_report_issue_takes_the_sent_files_once_the_hang_is_lifted(self):
        staged = self.root / "ipc" / "issue-attachments"
        staged.mkdir(parents=True)
        files = {"ab" * 16 + ".png": b"\x89PNG\r\n\x1a\n" + os.urandom(64),
                 "cd" * 16 + ".mp4": b"\0\0\0\x18ftypisom" + os.urandom(256)}
        for name, data in files.items():
            (staged / name).write_bytes(data)
        payload = self.root / "tmp" / "quarvel-feedback-report-issue-1.json"
        payload.write_text(json.dumps({"category": "bug", "description": "x", "attachLogs": False,
                                       "screenshots": ["ab" * 16 + ".png"], "videos": ["cd" * 16 + ".mp4"]}))
        switch = self.root / "tmp" / "agent-sim.helper"
        switch.write_text("fast hang")
        env = dict(self.env)
        env.pop("QUARVEL_AGENT_SIM_HELPER")
        proc = subprocess.Popen([str(self.root / "python" / "python.exe"),
                                 str(self.root / "agent" / "src" / "configure_site.py"), "--report-issue", str(payload)],
                                env=env, stdout=subprocess.PIPE, text=True)
        self.addCleanup(end_process, proc)
        for line in proc.stdout:
            if '"sending the report"' in line:
                break
        self.assertIsNone(proc.poll(), "stalls while the hang switch is set")
        self.assertEqual(sorted(p.name for p in staged.iterdir()), sorted(files))

        switch.write_text("fast")
        rest = proc.stdout.read()
        self.assertEqual(proc.wait(timeout=30), 0)
        done = [json.loads(l) for l in rest.splitlines() if l.startswith("{")][-1]
        self.assertEqual(done["event"], "done")
        number = done["value"]["issueNumber"]
        self.assertEqual(list(staged.iterdir()), [])
        sent = self.root / "logs" / "issues" / f"issue-{number}"
        self.assertEqual({p.name: p.read_bytes() for p in sent.iterdir()}, files)
        self.assertTrue((self.root / "logs" / "issues" / f"issue-{number}.json").is_file())

    def test_reboot_modes(self):
        for flag in ("--reboot-now", "--dismiss-reboot"):
            with self.subTest(flag=flag):
                code, events, _ = self.helper(flag)
                self.assertEqual((code, [e[0] for e in self.terminal(events)]), (0, ["done"]))

    def test_failure_switches(self):
        payload = self.root / "tmp" / "payload.json"
        payload.write_text('{"category":"rant","description":"x","attachLogs":false,"screenshots":[],"videos":[]}')
        modes = (["--json-progress"], ["--leave"], ["--report-issue", payload], ["--reboot-now"],
                 ["--dismiss-reboot"])
        for args in modes:
            with self.subTest(mode=args[0], switch="error"):
                code, events, _ = self.helper(*args, switches="fast error")
                self.assertEqual((code, self.terminal(events)[-1][0]), (1, "error"))
            with self.subTest(mode=args[0], switch="crash"):
                code, events, stderr = self.helper(*args, switches="fast crash")
                self.assertEqual((code, self.terminal(events)), (1, []))
                self.assertIn("simulated helper crash", stderr)
            with self.subTest(mode=args[0], switch="traceback"):
                code, events, stderr = self.helper(*args, switches="fast traceback")
                self.assertEqual((code, self.terminal(events)), (1, []))
                self.assertEqual(len(stderr.splitlines()), 82)
                self.assertTrue(stderr.rstrip().endswith("deep in the stack"))

        (self.root / "tmp" / "agent-sim.scenario").write_text("offline\n")
        code, events, _ = self.helper("--json-progress")
        self.assertEqual((code, self.terminal(events)[-1][0]), (1, "error"))
        self.assertNotIn("phrase", [e[0] for e in events])

    def test_flood_and_child_switches(self):
        self.env["QUARVEL_AGENT_SIM_FLOOD_LINES"] = "25000"
        done = subprocess.run([str(self.root / "python" / "python.exe"),
                               str(self.root / "agent" / "src" / "configure_site.py"), "--leave"],
                              cwd=self.root / "agent" / "src", capture_output=True, timeout=30,
                              env={**self.env, "QUARVEL_AGENT_SIM_HELPER": "fast flood child"})
        lines = done.stdout.splitlines()
        flood = [line for line in lines if line.startswith(b"flood ")]
        self.assertEqual(len(flood), 25000)
        self.assertEqual({len(line) + 1 for line in flood}, {15})
        self.assertEqual(flood[-1], b"flood 00024999")
        self.assertIn(b'"event": "done"', lines[-1])  # the steps follow the flood
        child = int((self.root / "tmp" / "agent-sim.helper-child").read_text())
        self.addCleanup(lambda: os.kill(child, signal.SIGKILL))
        self.assertEqual(os.readlink(f"/proc/{child}/exe"), os.path.realpath("/bin/sleep"))

    def test_refuses_a_server_outside_join(self):
        code, events, stderr = self.helper("--leave", "--server", "dev")
        self.assertEqual((code, events), (2, []))
        self.assertIn("--server is only for --json-progress", stderr)



class SiteFlowTest(ManagerCase):
    """Joining and leaving with the running simulator: approvals, the config and the status."""

    interval = 0.2

    def setUp(self):
        super().setUp()
        self.init("--unpaired")
        self.env["QUARVEL_AGENT_SIM_HELPER"] = "fast"

    def start_helper(self, *args, switches="fast", env=None):
        env = dict(self.env, **(env or {}), QUARVEL_AGENT_SIM_HELPER=switches)
        proc = subprocess.Popen([str(self.root / "python" / "python.exe"),
                                 str(self.root / "agent" / "src" / "configure_site.py"), *map(str, args)],
                                cwd=self.root / "agent" / "src", env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(end_process, proc)
        return proc

    def events(self, out):
        return [(e["event"], e["value"]) for e in map(json.loads, filter(lambda l: l.startswith("{"), out.splitlines()))]

    def phrase_of(self, proc):
        for line in proc.stdout:
            if line.startswith("{") and json.loads(line)["event"] == "phrase":
                return json.loads(line)["value"]["pairPhrase"]
        self.fail("the join printed no phrase")

    def status(self):
        return read_json(self.root / "tmp" / "service_status.json") or {}

    def test_unpaired_init(self):
        firebase = self.config()["firebase"]
        self.assertEqual(firebase["site_id"], "")
        self.assertNotIn("site_name", firebase)

    def test_manual_join_takes_only_its_own_phrase(self):
        join = self.start_helper("--json-progress", switches="fast manual")
        phrase = self.phrase_of(join)
        # The phrase is out only once the join waits for it: an approval at once finds the run.
        self.assertEqual(list(load_sim().waiting_joins(self.root).items()), [(join.pid, phrase)])
        for wrong in ("amber-birch-cobalt-10", phrase + "x", ""):
            with self.subTest(phrase=wrong):
                done = self.sim("approve", self.root, wrong, check=False)
                self.assertEqual(done.returncode, 1)
                self.assertIn("no join waits for the phrase", done.stderr)
        self.assertIsNone(join.poll())
        self.assertEqual(self.config()["firebase"]["site_id"], "")

        self.sim("approve", self.root, phrase)
        out, _ = join.communicate(timeout=30)
        self.assertEqual(join.returncode, 0)
        events = dict(self.events(out))
        self.assertEqual(self.config()["firebase"]["site_id"], events["authorized"]["siteId"])
        self.assertEqual(list((self.root / "tmp" / "agent-sim.pairing").iterdir()), [])
        log = (self.root / "logs" / "configure_site.log").read_text(encoding="utf-8")
        self.assertIn(f"mode join started (pid {join.pid})", log)
        # the approval was for that run only
        self.assertEqual(self.sim("approve", self.root, phrase, check=False).returncode, 1)

    def test_an_unapproved_phrase_expires(self):
        join = self.start_helper("--json-progress", switches="fast manual",
                                 env={"QUARVEL_AGENT_SIM_PHRASE_TTL": "1"})
        out, _ = join.communicate(timeout=30)
        events = self.events(out)
        self.assertEqual(join.returncode, 1)
        self.assertEqual(dict(events)["phrase"]["expiresIn"], 1)
        self.assertEqual(events[-1], ("error", "the pairing phrase expired before it was approved"))
        self.assertNotIn("authorized", dict(events))
        self.assertEqual(self.config()["firebase"]["site_id"], "")

    def test_join_then_leave_follow_the_service(self):
        sim = self.run_sim()
        self.addCleanup(lambda: sim.poll() is None and (sim.send_signal(signal.SIGTERM), sim.wait(10)))
        wait_for(lambda: self.status().get("service", {}).get("running"), what="the service running")
        self.assertEqual((self.status()["firebase"]["site_id"], self.status()["firebase"]["connected"]), ("", False))

        out, _ = self.start_helper("--json-progress").communicate(timeout=30)
        site = dict(self.events(out))["authorized"]["siteId"]
        # The site can show as connected from the new configuration a tick before the restart it
        # asked for is taken: the join is done once both are.
        status = wait_for(lambda: (s := self.status())["firebase"]["connected"] and s["service"]["restarts"] > 0 and s,
                          what="connected after the restart")
        self.assertEqual((status["firebase"]["site_id"], status["firebase"]["site_name"]),
                         (site, "Riverside Showroom"))
        self.assertFalse((self.root / "tmp" / "restart.flag").exists())
        self.assertEqual(status["service"]["restarts"], 1)

        # the console's leave: stop, leave, start
        sim_module = load_sim()
        sim_module.update_manager(self.manager, lambda d: d.update(state="stop_pending") or True)
        wait_for(lambda: self.manager_doc()["state"] == "stopped", what="stopped")
        self.assertIs(self.status()["service"]["running"], False)
        out, _ = self.start_helper("--leave").communicate(timeout=30)
        self.assertEqual(dict(self.events(out))["done"], {"deregistered": True, "siteId": site})
        sim_module.update_manager(self.manager, lambda d: d.update(state="start_pending") or True)
        status = wait_for(lambda: self.status()["service"]["running"] and self.status(), what="running again")
        self.assertEqual((status["firebase"]["site_id"], status["firebase"]["site_name"],
                          status["firebase"]["connected"]), ("", "", False))
        self.assertEqual(self.config()["firebase"]["site_id"], "")


class MachineRestartTest(SimTestCase):
    """reboot-now and dismiss-reboot are recorded, never carried out."""

    def test_requests_are_recorded_and_no_restart_command_runs(self):
        self.init()
        bin_dir = self.tmp / "bin"
        bin_dir.mkdir()
        called = self.tmp / "called"
        for name in ("shutdown", "reboot", "systemctl", "poweroff", "halt"):
            (bin_dir / name).write_text(f"#!/bin/sh\necho {name} \"$@\" >> {called}\n")
            (bin_dir / name).chmod(0o755)
        env = dict(self.env, PATH=f"{bin_dir}:{os.environ['PATH']}")
        cases = (("--reboot-now", "fast", 0, "reboot-now", "done"),
                 ("--dismiss-reboot", "fast", 0, "dismiss-reboot", "done"),
                 ("--reboot-now", "fast error", 1, "reboot-now", "error"),
                 ("--dismiss-reboot", "fast crash", 1, "dismiss-reboot", "error"))
        record = self.root / "tmp" / "agent-sim.machine-restarts"
        for flag, switches, code, mode, outcome in cases:
            with self.subTest(flag=flag, switches=switches):
                before = time.time()
                done = subprocess.run([str(self.root / "python" / "python.exe"),
                                       str(self.root / "agent" / "src" / "configure_site.py"), flag],
                                      cwd=self.root / "agent" / "src", capture_output=True, timeout=30,
                                      env=dict(env, QUARVEL_AGENT_SIM_HELPER=switches))
                self.assertEqual(done.returncode, code)
                line = json.loads(record.read_text(encoding="utf-8").splitlines()[-1])
                self.assertEqual(list(line), ["request", "at", "outcome"])
                self.assertEqual((line["request"], line["outcome"]), (mode, outcome))
                self.assertLessEqual(before - 1, line["at"])
        self.assertEqual(len(record.read_text(encoding="utf-8").splitlines()), len(cases))
        self.assertFalse(called.exists(), called.exists() and called.read_text())

    def test_ask_restart_starts_the_program_with_the_flag(self):
        self.init()
        seen = self.tmp / "seen"
        program = self.tmp / "quarvel-desktop"
        program.write_text(f"#!/bin/sh\necho \"$QUARVEL_DATA_ROOT\" \"$@\" > {seen}\n")
        program.chmod(0o755)
        done = self.sim("ask-restart", self.root, "--program", program)
        self.assertIn("took the restart prompt", done.stdout)
        self.assertEqual(seen.read_text().split(), [str(self.root), "--restart-prompt"])
        done = self.sim("ask-restart", self.root, "--program", self.tmp / "missing", check=False)
        self.assertEqual(done.returncode, 1)


if __name__ == "__main__":
    unittest.main()
