#!/usr/bin/env python3
"""Writes the JSON Schemas of the saved files to docs/schema, from the field
tables that the reading code checks (qlistcompare/files/schemas.py); the
tests hold the files there to what this writes.

    /usr/bin/python3 bench/write_schemas.py
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qlistcompare.files import schemas  # noqa: E402

FOLDER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "docs",
                      "schema")


def text(make):
    return json.dumps(make(), indent=1, ensure_ascii=False) + "\n"


def main():
    os.makedirs(FOLDER, exist_ok=True)
    for name, make in schemas.SCHEMAS.items():
        with open(os.path.join(FOLDER, name), "w", encoding="utf-8") as f:
            f.write(text(make))
    print(f"{len(schemas.SCHEMAS)} schemas written to docs/schema")


if __name__ == "__main__":
    main()
