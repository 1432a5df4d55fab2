"""Running a call on another thread, for the thread-binding tests."""

import threading


def run_in_thread(fn):
    """Calls fn on a new thread; returns {"result": ...} or {"error": ...}."""
    box = {}

    def body():
        try:
            box["result"] = fn()
        except BaseException as exc:  # noqa: BLE001 - carried back to the test
            box["error"] = exc

    t = threading.Thread(target=body)
    t.start()
    t.join()
    return box
