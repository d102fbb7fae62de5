#!/usr/bin/python3
"""Checks ONNX models with the ONNX checker, full check (strict shape and
type inference) included.

    /usr/bin/python3 check_models.py MODEL.onnx...

Prints one line per model: "ok NAME" or "FAIL NAME: reason". Exits 0 when
it checked every model (whatever the verdicts), 3 when the onnx package is
missing.
"""

import sys

try:
    import onnx
except ImportError:
    sys.exit(3)

for path in sys.argv[1:]:
    try:
        onnx.checker.check_model(onnx.load(path), full_check=True)
        print("ok " + path)
    except Exception as e:  # the checker's own error types vary by version
        reason = " ".join(str(e).split())
        print("FAIL " + path + ": " + reason[:300])
