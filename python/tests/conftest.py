import os
import sys

import pytest

from scripted_server import ScriptedServer


@pytest.fixture
def scripted():
    """Starts a scripted server for the steps given: scripted(steps) -> ScriptedServer."""
    started = []

    def start(steps, **options):
        server = ScriptedServer(steps, **options)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()
