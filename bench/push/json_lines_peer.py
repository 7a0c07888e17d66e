"""The peer of the notification host's per-request cost: read a file of JSON lines, parse each
and print it again as one line."""
import json
import sys

with open(sys.argv[1], encoding="utf-8") as lines:
    for line in lines:
        print(json.dumps(json.loads(line)))
