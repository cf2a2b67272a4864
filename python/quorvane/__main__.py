"""The `quorvane` command: `quorvane run`, `quorvane inspect`, ...

Installed as the console script `quorvane`; also runs as `python -m quorvane`.
"""

import os
import sys

import quorvane


def main() -> int:
    args = list(sys.argv)
    # Under `python -m quorvane` the first argument is this file's path.
    if args and os.path.basename(args[0]) == "__main__.py":
        args[0] = "quorvane"
    return quorvane.cli(args)


if __name__ == "__main__":
    sys.exit(main())
