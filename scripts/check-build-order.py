#!/usr/bin/env python3
"""Checks that every object file is ordered after the commands that make the
build-tree headers it includes.

A missing dependency builds by luck when the generator happens to run first
and fails on another machine's schedule, so a whole build alone cannot show
it. This reads the included headers Ninja recorded and asks Ninja whether
building each object would run the command that makes each such header.

Usage: scripts/check-build-order.py [build-dir]   (default: build; built)
"""
import collections
import os
import subprocess
import sys


def ninja(build_dir, *args):
    return subprocess.run(['ninja', '-C', build_dir, '-t', *args],
                          capture_output=True, text=True)


def main():
    build_dir = sys.argv[1] if len(sys.argv) > 1 else 'build'
    root = os.path.realpath(build_dir) + os.sep
    deps = ninja(build_dir, 'deps')
    if deps.returncode != 0:
        sys.exit(f'check-build-order: ninja -t deps failed in {build_dir}')
    headers = collections.defaultdict(set)
    obj = None
    for line in deps.stdout.splitlines():
        if line and not line.startswith(' '):
            obj = line.split(':')[0]
        elif line.strip():
            path = os.path.realpath(line.strip())
            if path.startswith(root):
                headers[obj].add(path)

    # The last command Ninja lists for a file is the one that makes it;
    # headers written at configure time have none.
    maker = {}

    def make_command(path):
        if path not in maker:
            r = ninja(build_dir, 'commands', path)
            lines = r.stdout.strip().splitlines()
            maker[path] = lines[-1] if r.returncode == 0 and lines else None
        return maker[path]

    faults = 0
    for obj, paths in sorted(headers.items()):
        plan = ninja(build_dir, 'commands', obj).stdout
        for path in sorted(paths):
            cmd = make_command(path)
            if cmd and cmd not in plan:
                faults += 1
                print(f'{obj}: includes {os.path.relpath(path, root)}, '
                      'but nothing orders it after the command that makes it')
    if faults:
        sys.exit(f'check-build-order: {faults} missing build dependencies')
    print(f'check-build-order: {len(headers)} objects ordered after the '
          'headers they include')


if __name__ == '__main__':
    main()
