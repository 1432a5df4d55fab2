"""What every run of this folder's tests sets up before it collects them."""

import os

import pytest

import machine


@pytest.hookimpl(trylast=True)
def pytest_configure(config):
    # The standard error the user sees, taken once with pytest's capture
    # let go, for the keepers of the machine's protections: what a keeper
    # says reaches it however the run ended.
    capman = config.pluginmanager.getplugin("capturemanager")
    if capman is None:
        machine.users_stderr = os.dup(2)
    else:
        with capman.global_and_fixture_disabled():
            machine.users_stderr = os.dup(2)
