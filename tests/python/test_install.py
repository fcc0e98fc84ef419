"""The package installed into a temporary prefix imports from there, and its launcher runs."""
import os
import subprocess
import sys

import pytest

from conftest import BUILD


def test_build_tree_package_runs_under_debian_python():
    import geomodes
    assert sys.executable.startswith("/usr/bin/python3")
    assert geomodes.__file__.startswith(os.path.join(BUILD, "python"))


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    root = tmp_path_factory.mktemp("prefix")
    subprocess.run(["cmake", "--install", BUILD, "--prefix", str(root)], check=True,
                   capture_output=True)
    return root


def test_installed_package_imports_from_the_prefix(prefix):
    packages = prefix / "lib" / "python3" / "dist-packages"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(packages)
    code = ("import geomodes, numpy as np; print(geomodes.__file__); "
            "r = geomodes.eof(np.random.default_rng(0).standard_normal((9, 5)), 2); "
            "print(r.eigenvalues.shape)")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=env, cwd=prefix, check=True)
    where, shape = done.stdout.split("\n")[:2]
    assert where.startswith(str(packages / "geomodes"))
    assert shape == "(2,)"


def test_installed_launcher_finds_its_package(prefix):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    done = subprocess.run([str(prefix / "bin" / "geomodes"), "--version"], capture_output=True,
                          text=True, env=env, cwd=prefix, check=True)
    import geomodes
    assert done.stdout.strip() == f"geomodes {geomodes.__version__}"


def test_installed_metadata_gives_version_and_licence(prefix):
    packages = prefix / "lib" / "python3" / "dist-packages"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(packages)
    code = ("import importlib.metadata as m; d = m.metadata('geomodes'); "
            "print(d['Version'], d['License'])")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=env, cwd=prefix, check=True)
    import geomodes
    assert done.stdout.split() == [geomodes.__version__, "BSD-3-Clause"]
    assert (packages / f"geomodes-{geomodes.__version__}.dist-info" / "LICENSE").is_file()
