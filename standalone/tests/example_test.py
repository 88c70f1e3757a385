"""Runs scripts/example in a copy of its files against a stand-in Base and
stand-in support modules (no build: make is a stand-in too), and checks
the configure/RELEASE.local it writes and what it refuses."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.abspath(sys.argv.pop(1))
FILES = ["scripts/example", "scripts/epics-bases.sh", "configure/OSTREL_BASES",
         "iocBoot/iocOstrelExample/st-sim.cmd",
         "iocBoot/iocOstrelExample/st-stream.cmd"]


class ExampleTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ostrel-example-")
        self.top = os.path.join(self.dir, "top")
        for name in FILES:
            os.makedirs(os.path.dirname(os.path.join(self.top, name)),
                        exist_ok=True)
            shutil.copy2(os.path.join(TOP, name), os.path.join(self.top, name))
        self.base = self.fake("base", "include", "bin")
        with open(os.path.join(self.base, "include", "epicsVersion.h"), "w") as f:
            f.write('#define EPICS_VERSION_STRING "EPICS 7.0.8.1"\n')
        self.asyn = self.fake("asyn", "lib", "configure")
        self.autosave = self.fake("autosave", "lib", "configure")
        tools = self.fake("tools")
        with open(os.path.join(tools, "make"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(tools, "make"), 0o755)
        self.path = tools + os.pathsep + os.environ["PATH"]

    def tearDown(self):
        shutil.rmtree(self.dir)

    def fake(self, name, *folders):
        path = os.path.join(self.dir, name)
        for folder in folders or ("",):
            os.makedirs(os.path.join(path, folder), exist_ok=True)
        return path

    def release_local(self, text=None):
        path = os.path.join(self.top, "configure", "RELEASE.local")
        if text is not None:
            with open(path, "w") as f:
                f.write(text)
        with open(path) as f:
            return f.read()

    def example(self, script, **variables):
        env = {k: v for k, v in os.environ.items()
               if k not in ("EPICS_BASE", "ASYN", "STREAM", "AUTOSAVE")}
        env.update(PATH=self.path, EPICS_BASE=self.base,
                   OSTREL_SUPPORT_RELEASE=os.devnull, **variables)
        return subprocess.run(["bash", os.path.join(self.top, "scripts/example"),
                               script], env=env, capture_output=True,
                              text=True, timeout=60, stdin=subprocess.DEVNULL)

    def test_a_script_that_needs_asyn_is_refused_without_it(self):
        run = self.example("st-stream.cmd")
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("example: st-stream.cmd needs asyn, and "
                      "configure/RELEASE.local names no ASYN: set "
                      "ASYN=/path/to/asyn (built against " + self.base,
                      run.stderr)

    def test_modules_from_the_environment_are_written(self):
        self.example("st-stream.cmd", ASYN=self.asyn, AUTOSAVE=self.autosave)
        text = self.release_local()
        self.assertIn("EPICS_BASE = " + self.base + "\n", text)
        self.assertIn("ASYN = " + self.asyn + "\n", text)
        self.assertIn("AUTOSAVE = " + self.autosave + "\n", text)

    def test_modules_of_the_same_base_are_carried_over(self):
        self.release_local("EPICS_BASE = %s\nASYN = %s\nAUTOSAVE = %s\n"
                           % (self.base, self.asyn, self.autosave))
        run = self.example("st-stream.cmd")
        self.assertNotIn("needs asyn", run.stderr)
        text = self.release_local()
        self.assertIn("ASYN = " + self.asyn + "\n", text)
        self.assertIn("AUTOSAVE = " + self.autosave + "\n", text)

    def test_modules_of_another_base_are_not(self):
        self.release_local("EPICS_BASE = /elsewhere/base\nASYN = %s\n"
                           % self.asyn)
        run = self.example("st-stream.cmd")
        self.assertEqual(run.returncode, 1)
        self.assertIn("needs asyn", run.stderr)
        self.assertNotIn("ASYN", self.release_local())

    def test_a_module_that_is_not_built_is_refused(self):
        run = self.example("st-sim.cmd", ASYN=os.path.join(self.dir, "none"))
        self.assertEqual(run.returncode, 1)
        self.assertIn("example: ASYN=%s is not a built support module"
                      % os.path.join(self.dir, "none"), run.stderr)

    def test_a_script_without_needs_runs_without_modules(self):
        run = self.example("st-sim.cmd")
        self.assertNotIn("needs", run.stderr)
        self.assertIn("=== make", run.stdout)


if __name__ == "__main__":
    unittest.main()
