"""The command search path that every program the tests and the benchmarks start is given,
whatever the caller's: the system's own directories, the superuser's included."""

PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
