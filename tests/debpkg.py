"""What tests/conftest.py still imports the Debian package's build by; it lives in
harness/build.py, and this module goes once conftest.py imports it from there."""

from harness.build import deb, debian_package as build  # noqa: F401
