"""What the tests and the benchmarks share: processes, the machine's Debian mirror, and
booted containers. Put on the path by CTest (PYTHONPATH) and by bench/run."""
