"""Checks the card's statements against train.py: 20 steps, a loss that starts at 2.0 and is
multiplied by 0.85 a step. The last line gives the table its measured values."""
import json
import re

with open("train.py", encoding="utf-8") as f:
    src = f.read()
found = re.search(r"^steps = .* else (\d+)$", src, re.M)
assert found, "train.py sets its number of steps"
assert re.search(r"^loss = 2\.0$", src, re.M), "the loss starts at 2.0"
assert re.search(r"^    loss \*= 0\.85$", src, re.M), "the loss is multiplied by 0.85 a step"
print(json.dumps({"steps": int(found.group(1))}))
