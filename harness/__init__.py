"""What the tests and the benchmarks share: processes and the daemons among them, strace's
output, the daemon's messages, system-call filters, private mounts, the source and its
builds, the machine's Debian mirror, fresh roots and booted containers, and the VM guest.
Put on the path by CTest (PYTHONPATH) and by bench/run."""
