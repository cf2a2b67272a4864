"""The start of the child scripts that the memory tests run: reading the
child's own memory figures and limiting the address space it may still map.

A test runs `PRELUDE + script` with `python -c`; the script then calls
`status("VmHWM")` (bytes) and `limit_address_space(margin)`.
"""

PRELUDE = '''
import resource


def status(key):
    """A memory figure of this process from /proc/self/status, in bytes."""
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) for line in lines if line.startswith(key + ":")) * 1024


def limit_address_space(margin, hard=None):
    """Lets this process map `margin` bytes beyond what it has mapped now;
    the hard limit is the same unless given."""
    limit = status("VmSize") + margin
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit if hard is None else hard))
'''
