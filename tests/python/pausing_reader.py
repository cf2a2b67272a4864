"""A stand-in for the HDF5 reader program that runs the real one and passes
its conversation with read_hdf5 through, doing something to the file at one
named point of it, so that a race with the reader is hit every time:

  start  before the real reader starts (read_hdf5 has opened the file)
  shape  once the reader has checked the file and reported the dataset's
         shape, before read_hdf5 hears of it (and reads values that lie in
         the file as they are by itself)
  go     once read_hdf5 has told the reader to read the values, before the
         reader hears of it

    pausing_reader.py REAL_READER POINT ACTION

ACTION is Python code, run with `os` at hand. The stand-in ends as the real
reader ended (its exit status or its signal). Frames are those of
src/adapters/hdf5/reader_protocol.hpp: a 4-byte little-endian length, then
the frame.
"""

import os
import signal
import socket
import struct
import sys

PARENT_FD = 3


def receive(sock):
    """One frame, its length included; None when the other end closed."""
    data = b""
    while len(data) < 4:
        part = sock.recv(4 - len(data))
        if not part:
            return None
        data += part
    length = struct.unpack("<I", data)[0]
    while len(data) < 4 + length:
        part = sock.recv(4 + length - len(data))
        if not part:
            return None
        data += part
    return data


def end_as(pid):
    """Ends this process as the real reader ended."""
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        signal.signal(os.WTERMSIG(status), signal.SIG_DFL)
        os.kill(os.getpid(), os.WTERMSIG(status))
    os._exit(os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 1)


def main():
    real, point, action = sys.argv[1:4]

    def at(name):
        if name == point:
            exec(action, {"os": os})

    # The parent's socket stays descriptor 3 (the real reader's own socket
    # takes that place in it), so the new pair takes numbers above 5.
    parent = socket.socket(fileno=PARENT_FD)
    at("start")
    ours, theirs = socket.socketpair()
    devnull = [(os.POSIX_SPAWN_OPEN, fd, "/dev/null", os.O_RDWR, 0) for fd in (0, 1, 2)]
    pid = os.posix_spawn(real, [real], os.environ,
                         file_actions=devnull + [(os.POSIX_SPAWN_DUP2, theirs.fileno(), PARENT_FD)])
    theirs.close()
    request = receive(parent)
    if request is None:
        os._exit(3)
    ours.sendall(request)
    reply = receive(ours)
    if reply is None:
        end_as(pid)
    if reply[4:5] == b"S":
        at("shape")
    parent.sendall(reply)
    if reply[4:5] != b"S":
        end_as(pid)
    go = receive(parent)
    if go is None:
        os._exit(3)
    at("go")
    ours.sendall(go)
    last = receive(ours)
    if last is None:
        end_as(pid)
    parent.sendall(last)
    end_as(pid)


main()
