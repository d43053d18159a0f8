# SPDX-License-Identifier: Apache-2.0
"""The installed package: where it comes from, what it ships, the library it loads."""

import ctypes
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import udiskapi
from udiskapi import _native


def test_the_package_is_the_installed_wheel():
    here = Path(udiskapi.__file__).resolve()
    assert Path(sys.prefix).resolve() in here.parents, f"udiskapi imported from {here}, not from the environment"
    assert (here.parent / "py.typed").is_file()


def test_versions_follow_the_project():
    expected = os.environ["UDISK_EXPECTED_VERSION"]
    assert udiskapi.__version__ == expected
    assert udiskapi.library_version() == expected
    from importlib.metadata import version

    assert version("udiskapi") == expected


def test_every_export_of_the_table_is_declared():
    text = Path(os.environ["UDISK_DEF_FILE"]).read_text()
    exported = set(re.findall(r"^\s+(\w+)\s+@\d+", text, re.MULTILINE))
    assert exported, "no exports read from the table"
    assert exported == set(_native.PROTOTYPES)


def test_result_text_is_the_library_s():
    assert udiskapi.result_text(0) == "success"
    assert udiskapi.result_text(-4) == "the transfer failed"
    assert udiskapi.result_text(3) == "an answer of the device"
    with pytest.raises(udiskapi.InvalidArgument):
        udiskapi.result_text(2**31)


def run_python(code: str, **env: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", code], env={**os.environ, **env}, capture_output=True, text=True,
                          timeout=60)


def test_a_missing_library_names_the_setting():
    probe = ("import udiskapi\n"
             "try:\n    udiskapi.library_version()\n"
             "except udiskapi.LibraryNotFound as e:\n    print('refused:', e)\n")
    done = run_python(probe, UDISKAPI_LIBRARY="/nonexistent/libudiskapi.so.1")
    assert done.returncode == 0, done.stderr
    assert "refused: cannot load /nonexistent/libudiskapi.so.1" in done.stdout
    assert "UDISKAPI_LIBRARY" in done.stdout


def test_a_library_that_is_not_udiskapi_is_refused():
    # Any shared library without the exports: the C library itself.
    probe = ("import ctypes.util, udiskapi\n"
             "try:\n    udiskapi.load_library(ctypes.util.find_library('m'))\n"
             "except udiskapi.LibraryNotFound as e:\n    print('refused:', e)\n")
    done = run_python(probe)
    assert done.returncode == 0, done.stderr
    assert "lacks the export OpenDevice" in done.stdout


def test_an_explicit_path_loads_that_library():
    path = os.environ["UDISKAPI_LIBRARY"]
    probe = f"import udiskapi\nprint(udiskapi.load_library({path!r}))\n"
    done = run_python(probe, UDISKAPI_LIBRARY="/nonexistent/ignored.so")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == os.environ["UDISK_EXPECTED_VERSION"]


def test_the_wheel_carries_the_licence():
    from importlib.metadata import distribution

    licence = [f for f in distribution("udiskapi").files or [] if f.name == "LICENSE"]
    assert licence, "the installed wheel has no LICENSE"
    text = Path(licence[0].locate()).read_text()
    assert "Apache License" in text and "Version 2.0" in text


def test_the_call_record_struct_matches_the_library_s(tmp_path):
    functions = _native.load().functions
    handle = functions["OpenDevice"](str(tmp_path / "no-such-node").encode())
    assert handle == (1 << (8 * ctypes.sizeof(ctypes.c_void_p))) - 1, "a missing node opened"
    info = _native.CallInfo()
    info.size = ctypes.sizeof(info)
    assert functions["UdiskLastCallInfo"](info) == 0
    assert info.size == ctypes.sizeof(info), "the struct's size differs from the library's"
    assert (info.exportName, info.category, info.result) == (b"OpenDevice", 14, -2)  # UDISK_WHY_NO_DEVICE
    assert info.systemText, "no system text"
