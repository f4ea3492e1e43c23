"""What the kernel says of a process, for tests that bound a broker's memory."""


def status_bytes(pid, field):
    """A size field of /proc/<pid>/status (VmRSS, VmHWM…), in bytes."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(f"{field}:"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {field} in /proc status")
