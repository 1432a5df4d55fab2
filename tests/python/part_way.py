"""A test that ends its process part-way, with the machine's protections
changed, as a sanitizer's report ends a process: os._exit, past every
cleanup. test_protections.py runs it by name; a run of the folder does not
collect it, for its name is not a test file's."""

import os

from machine import changed_protections, write_values

# What the test changes the values to, and the status its process ends with.
CHANGED = {"protected_symlinks": "0", "protected_regular": "0", "protected_fifos": "2"}
STATUS = 23


def test_the_process_ends_with_the_protections_changed():
    with changed_protections():
        write_values(CHANGED)
        os._exit(STATUS)
