"""The `quorvane` command: `quorvane run`, `quorvane inspect`, ...

Installed as the console script `quorvane`; also runs as `python -m quorvane`.
"""

import contextlib
import os
import signal
import sys
import threading

import quorvane


@contextlib.contextmanager
def _interrupt_ends_the_process():
    """Lets Ctrl-C end the process at once while the command runs.

    Under the interpreter's own SIGINT handler `quorvane.cli` stops a batch
    only once its running steps have ended, and raises KeyboardInterrupt with
    a traceback; a step of minutes would hold the signal that long. With the
    default disposition the process ends by SIGINT straight away, as a shell
    expects of any command. Nothing is lost by this: every file the
    command writes goes to a temporary name and is renamed into place, and an
    artifact counts as stored only once its metadata document, written last,
    is there; so what was stored stays readable, a half-written artifact reads
    as absent, and a rerun into the same folder reuses what was finished.

    Only the interpreter's own handler is replaced: an ignored SIGINT (nohup,
    a background job) stays ignored, and a handler that a caller installed is
    kept. The previous handler is back in place when the command returns.
    """
    previous = None
    if threading.current_thread() is threading.main_thread():
        current = signal.getsignal(signal.SIGINT)
        if current is signal.default_int_handler:
            previous = signal.signal(signal.SIGINT, signal.SIG_DFL)
    try:
        yield
    finally:
        if previous is not None:
            signal.signal(signal.SIGINT, previous)


def main() -> int:
    args = list(sys.argv)
    # Under `python -m quorvane` the first argument is this file's path.
    if args and os.path.basename(args[0]) == "__main__.py":
        args[0] = "quorvane"
    with _interrupt_ends_the_process():
        return quorvane.cli(args)


if __name__ == "__main__":
    sys.exit(main())
