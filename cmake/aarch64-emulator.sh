#!/bin/sh
# Runs a cross-built arm64 program under qemu's user-mode emulator for CTest.
#
# Under qemu-user 7.2 the timed condition wait of QtTest's watchdog thread spins for ever, so
# every test program would hang before its first test. QtTest leaves the watchdog out when a
# tracer is attached; strace with a filter that traces nothing is such a tracer, at almost no
# cost. Without strace the program runs under qemu alone.
qemu=$(command -v qemu-aarch64-static || command -v qemu-aarch64)
if command -v strace >/dev/null 2>&1; then
    exec strace -f --seccomp-bpf -e trace=none -o /dev/null "$qemu" -L /usr/aarch64-linux-gnu "$@"
fi
exec "$qemu" -L /usr/aarch64-linux-gnu "$@"
