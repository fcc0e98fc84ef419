#!/usr/bin/env bash
# Prints the programs (one target name each) that the CTest tests with a
# given label run, for a configured build tree that need not be built yet:
#   label-targets.sh <build dir> <label>
# CTest names the labelled tests; their commands come from the generated
# CTestTestfile.cmake files, since CTest leaves out programs not built yet.
set -euo pipefail
build=$1 label=$2
ctest --test-dir "$build" -L "^${label}\$" --show-only=json-v1 |
  /usr/bin/python3 -c '
import json, os, re, sys
build = os.path.realpath(sys.argv[1])
wanted = {test["name"] for test in json.load(sys.stdin).get("tests", [])}
commands = {}
for root, _, files in os.walk(build):
    if "CTestTestfile.cmake" in files:
        text = open(os.path.join(root, "CTestTestfile.cmake")).read()
        for name, program in re.findall(r"add_test\(\[=\[(.*?)\]=\] \"([^\"]+)\"", text):
            commands[name] = program
names = set()
for name in wanted:
    program = commands.get(name, "")
    # Programs of the build tree only (not cmake -P scripts and the like).
    if os.path.realpath(program).startswith(build + os.sep):
        names.add(os.path.basename(program))
print(" ".join(sorted(names)))
' "$build"
