"""A small training loop for trying `lab run`: no libraries, a made-up loss that falls.

It records its metrics with lumbrant_metrics, the module that `lab results logger` writes into
this repository; `lab results metrics <run id>` reads them back. It takes about seven seconds, a
line of progress a step, as a real training program takes a while; under `lab run --smoke` it
takes two steps only.
"""

import os
import sys
import time

try:
    from lumbrant_metrics import Run
except ImportError:
    sys.exit("train.py: lumbrant_metrics.py is missing: run `lab results logger` in this repository first")

steps = 2 if os.environ.get("LAB_SMOKE") == "1" else 20
run = Run()
run.params(lr=0.1, steps=steps)
run.total(steps)
loss = 2.0
for step in range(1, steps + 1):
    loss *= 0.85
    run.log(step, split="train", loss=loss)
    if step % 5 == 0 or step == steps:
        run.log(step, split="val", acc=round(1 - loss / 2, 4))
    print("step %d loss %.4f" % (step, loss), flush=True)
    time.sleep(0.35)
run.close()
print("done")
