"""What the tests and the benchmarks share: the builds, processes, the machine's Debian
mirror, fresh roots and booted containers, and the VM guest. Put on the path by CTest
(PYTHONPATH) and by bench/run."""
