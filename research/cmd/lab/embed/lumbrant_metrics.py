"""Record a training run's metrics for the research workbench.

Commit this file with your code: it then reaches the GPU machines with the code and stays
pinned to the commit that produced the numbers.

    from lumbrant_metrics import Run
    run = Run()
    run.params(lr=3e-4, batch_size=64)
    run.log(step, split="train", loss=loss)
    run.log(step, split="val", loss=v, acc=a)

A run started with `lab run` has a run directory (DOVREL_RUN_DIR, or OUTPUT_ROOT on a GPU
machine); this module writes three files there:

- metrics.jsonl: a header line {"__meta__": {"schema": 1, "run_id": ...}}, then one JSON object
  per value: {"step", "name", "value", "split" (when given), "ts"}, appended.
- params.json: the hyperparameters as one JSON object (sorted keys), replaced as a whole.
- anomalies.jsonl: one line per NaN or infinite value that was not recorded (at most 50).

Without a run directory nothing is written; in multi-process training only RANK 0 writes.
"""

import datetime
import json
import math
import numbers
import os
import sys

SCHEMA = 1
METRICS_FILE = "metrics.jsonl"
PARAMS_FILE = "params.json"
ANOMALIES_FILE = "anomalies.jsonl"
ANOMALY_LIMIT = 50


def _warn(text):
    sys.stderr.write("lumbrant_metrics: " + text + "\n")
    sys.stderr.flush()


def _env(name):
    value = os.environ.get(name, "")
    return value if value else None


def _unwrap(value):
    # Array and tensor scalars carry their number behind item().
    if not isinstance(value, numbers.Number) and hasattr(value, "item"):
        try:
            return value.item()
        except Exception:
            return value
    return value


def _number(value):
    value = _unwrap(value)
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError("metric values must be numbers, got %r" % (value,))
    if isinstance(value, numbers.Integral):
        return int(value)
    return float(value)


def _json_safe(value):
    value = _unwrap(value)
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else repr(value)
    if isinstance(value, numbers.Real):
        return _json_safe(float(value))
    if isinstance(value, (list, tuple)):
        return [_json_safe(v) for v in value]
    if isinstance(value, dict):
        return {str(k): _json_safe(v) for k, v in value.items()}
    return str(value)


class Run:
    """The metrics of one run; records only inside a run directory and on rank 0."""

    def __init__(self, dir=None):
        self.dir = dir or _env("DOVREL_RUN_DIR") or _env("OUTPUT_ROOT")
        self.run_id = os.environ.get("DOVREL_RUN_ID", "")
        rank = os.environ.get("RANK")
        self.recording = bool(self.dir) and (rank is None or rank == "0")
        self._file = None
        self._anomalies = 0
        self._warned = set()
        if not self.dir:
            _warn("no run directory (not started by `lab run`), metrics are not recorded")

    def _open(self):
        if self._file is None:
            os.makedirs(self.dir, exist_ok=True)
            path = os.path.join(self.dir, METRICS_FILE)
            fresh = not os.path.exists(path) or os.path.getsize(path) == 0
            self._file = open(path, "a", encoding="utf-8", newline="\n")
            if fresh:
                header = {"__meta__": {"schema": SCHEMA, "run_id": self.run_id}}
                self._file.write(json.dumps(header, ensure_ascii=False) + "\n")
        return self._file

    def log(self, step, split=None, **values):
        """Records one or more metric values at step."""
        if isinstance(step, bool) or not isinstance(step, int) or step < 0:
            raise ValueError("step must be a non-negative int, got %r" % (step,))
        if split is not None and not isinstance(split, str):
            raise ValueError("split must be a string, got %r" % (split,))
        if not self.recording:
            return
        f = self._open()
        ts = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0).isoformat()
        for name, raw in values.items():
            value = _number(raw)
            if isinstance(value, float) and not math.isfinite(value):
                self._anomaly(step, name, value, split)
                continue
            line = {"step": step, "name": name, "value": value}
            if split is not None:
                line["split"] = split
            line["ts"] = ts
            f.write(json.dumps(line, ensure_ascii=False) + "\n")
        f.flush()

    def _anomaly(self, step, name, value, split):
        key = (name, split)
        if key not in self._warned:
            self._warned.add(key)
            where = (split + "/" if split is not None else "") + name
            _warn("%s is %r at step %d; non-finite values are not recorded" % (where, value, step))
        if self._anomalies >= ANOMALY_LIMIT:
            return
        self._anomalies += 1
        line = {"step": step, "name": name, "value": repr(value)}
        if split is not None:
            line["split"] = split
        with open(os.path.join(self.dir, ANOMALIES_FILE), "a", encoding="utf-8", newline="\n") as f:
            f.write(json.dumps(line, ensure_ascii=False) + "\n")

    def total(self, steps):
        """Records the planned number of steps."""
        if isinstance(steps, bool) or not isinstance(steps, int) or steps <= 0:
            raise ValueError("steps must be a positive int, got %r" % (steps,))
        self.params(total_steps=steps)

    def params(self, mapping=None, **values):
        """Merges hyperparameters into params.json."""
        merged = dict(mapping or {})
        merged.update(values)
        if not self.recording:
            return
        os.makedirs(self.dir, exist_ok=True)
        path = os.path.join(self.dir, PARAMS_FILE)
        try:
            with open(path, encoding="utf-8") as f:
                current = json.load(f)
            if not isinstance(current, dict):
                current = {}
        except (OSError, ValueError):
            current = {}
        for key, value in merged.items():
            current[str(key)] = _json_safe(value)
        tmp = path + ".tmp"
        with open(tmp, "w", encoding="utf-8", newline="\n") as f:
            f.write(json.dumps(current, indent=2, sort_keys=True, ensure_ascii=False) + "\n")
        os.replace(tmp, path)

    def close(self):
        """Closes metrics.jsonl."""
        if self._file is not None:
            self._file.close()
            self._file = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
