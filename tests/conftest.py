import os
import sys

# As the command sets it: one OpenBLAS thread, so that the process stays
# single-threaded and the command may draw in child processes, as it does
# when run from a shell.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import pytest  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))

from recording import Recorder, RecordingDraw, general_path_cv2  # noqa: E402


@pytest.fixture(scope="session")
def vo():
    from lumra_sdk.visualize import viz_object

    return viz_object


@pytest.fixture
def general(monkeypatch, vo):
    """Runs a callable on the module's general path (its fast path refused) and returns its result."""

    def run(call):
        with monkeypatch.context() as m:
            m.setattr(vo, "cv2", general_path_cv2(vo.cv2))
            return call()

    return run


@pytest.fixture
def renderer(vo):
    return vo.VizObjectDraw((255, 0, 0, 255), 1, 15)


@pytest.fixture
def surface():
    return RecordingDraw()


@pytest.fixture
def put_text_calls(monkeypatch, vo):
    """Replaces utils.put_text with a recorder; returns its list of calls."""
    recorder = Recorder()
    monkeypatch.setattr(vo.utils, "put_text", recorder)
    return recorder.calls


@pytest.fixture
def general_path(monkeypatch, vo):
    """Forces the entry points onto their general path for the test."""
    monkeypatch.setattr(vo, "cv2", general_path_cv2(vo.cv2))


@pytest.fixture(autouse=True)
def _module_namespace_kept_in_order():
    """Puts the module's namespace back in import order after each test.

    Deleting a name and monkeypatch's undo re-adding it moves it to the end
    of the namespace; tests of the binding order must not see that.
    """
    module = sys.modules.get("lumra_sdk.visualize.viz_object")
    saved = dict(vars(module)) if module else None
    yield
    if saved is not None and list(vars(module)) != list(saved):
        namespace = vars(module)
        current = dict(namespace)
        namespace.clear()
        namespace.update({k: current.get(k, v) for k, v in saved.items()})
        namespace.update({k: v for k, v in current.items() if k not in saved})


@pytest.fixture
def cli(tmp_path, monkeypatch, capsys):
    """Runs lumra-viz's main(argv) in tmp_path; returns (exit status, stdout, stderr)."""
    from lumra_sdk.visualize.cli import main

    monkeypatch.chdir(tmp_path)

    def run(*argv):
        status = main([str(a) for a in argv])
        out, err = capsys.readouterr()
        return status, out, err

    return run


def pytest_collection_modifyitems(config, items):
    """Under pytest-xdist a worker has threads of its own, so a test that needs a process without
    any (marked ``serial``: the pipeline forks only from such a process) is skipped there; CI runs
    those in a step of their own, without xdist."""
    if not os.environ.get("PYTEST_XDIST_WORKER"):
        return
    skip = pytest.mark.skip(reason="needs a process with no other thread: run with -p no:xdist -m serial")
    for item in items:
        if item.get_closest_marker("serial"):
            item.add_marker(skip)
