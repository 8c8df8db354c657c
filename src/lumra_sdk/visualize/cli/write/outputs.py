"""A run's outputs, prepared under temporary names and put in place together.

Every output of a run (a video, a still, a folder of images, a CSV or JSON
file, a report folder) is first written whole under a temporary name in its
target's own folder: a file created exclusively with an unpredictable name,
or a new folder. Only once all of them are complete does ``commit`` put them
in place, as one step:

- SIGINT, SIGTERM and SIGHUP wait until it is over (a signal cannot leave
  some outputs new and others old);
- each output goes in by one rename; an existing file or folder is swapped
  with the new one (renameat2's RENAME_EXCHANGE where the system has it,
  else by renaming the old one away first), so it can be put back;
- if any rename fails, those already done are undone, and every earlier
  output is left as it was;
- the old versions are deleted only once every output is in place.

Outputs go only onto regular files (or, for a folder, a folder): a device, a
pipe or a socket at the path is refused before anything is written.

    with OutputSet(inputs) as outputs:
        video = outputs.file("run.mp4")           # a temporary path to write
        outputs.text("events.csv", csv_text)      # written, flushed to disk
        report = outputs.folder("report/")        # a temporary folder to fill
        ...
        outputs.commit()                          # all in place, or none
    # leaving the block without commit() removes every temporary
"""

from __future__ import annotations

import ctypes
import errno
import os
import secrets
import shutil
import stat
from collections.abc import Callable
from typing import Literal

from .. import signals
from ..errors import InputError, OutputError, reason

_KINDS = (
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISFIFO, "a pipe"),
    (stat.S_ISSOCK, "a socket"),
    (stat.S_ISDIR, "a folder"),
)


def file_kind(mode: int) -> str:
    """'a character device', 'a pipe', ... for what a stat mode says is not a regular file."""
    for test, name in _KINDS:
        if test(mode):
            return name
    return "not a regular file"


def check_file_target(path: str) -> None:
    """Refuses a path that holds anything but a regular file (following symbolic links)."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return  # nothing there (or a dangling link, which the rename replaces)
    except OSError as e:
        raise OutputError(f"{path}: cannot write: {reason(e)}") from None
    if stat.S_ISDIR(mode):
        raise InputError(f"{path}: is a folder; name a file, or a folder without an extension")
    if not stat.S_ISREG(mode):
        raise InputError(
            f"{path}: is {file_kind(mode)}, not a regular file; outputs are written only to files"
        )


def check_folder_target(path: str) -> None:
    """Refuses a path that holds anything but a folder."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return
    except OSError as e:
        raise OutputError(f"{path}: cannot write: {reason(e)}") from None
    if not stat.S_ISDIR(mode):
        raise InputError(f"{path}: exists and is not a folder")


def _same_file(a: str, b: str) -> bool:
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def check_not_input(out: str, inputs) -> None:
    for path in inputs:
        if path is not None and _same_file(out, path):
            raise InputError(f"{out}: the output would overwrite the input {path}")


def make_parent(path: str) -> str:
    """The folder ``path`` goes into, created if need be."""
    parent = os.path.dirname(os.path.abspath(path))
    try:
        os.makedirs(parent, exist_ok=True)
    except OSError as e:
        raise OutputError(f"{path}: cannot create the folder {parent}: {reason(e)}") from None
    return parent


TEMP_TOKEN_HEX = 16  # hex digits of the random part of a temporary's name


def is_temp_of(name: str, prefix: str, suffix: str) -> bool:
    """Whether ``name`` is one that new_temp makes with this prefix and suffix."""
    if not (name.startswith(prefix) and name.endswith(suffix)):
        return False
    middle = name[len(prefix) : len(name) - len(suffix)]
    return len(middle) == TEMP_TOKEN_HEX and all(c in "0123456789abcdef" for c in middle)


def new_temp(out: str, create, parent: str, prefix: str, suffix: str) -> str:
    """Creates a new file or folder named prefix + random + suffix in parent; returns its path.

    ``create(path)`` must fail with FileExistsError where the name is taken
    (O_CREAT | O_EXCL, mkdir), so nothing planted at the name is ever written
    through. Unlike the tempfile module, it leaves the permissions to the
    umask, so the finished output gets those of any other new file.
    """
    for _ in range(100):
        path = os.path.join(parent, f"{prefix}{secrets.token_hex(TEMP_TOKEN_HEX // 2)}{suffix}")
        try:
            create(path)
        except FileExistsError:
            continue
        except OSError as e:
            raise OutputError(f"{out}: cannot write here: {reason(e)}") from None
        return path
    raise OutputError(f"{out}: cannot find a free temporary name in {parent}")


def create_file(path: str) -> None:
    os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY | getattr(os, "O_NOFOLLOW", 0), 0o666))


def write_new_file(path: str, data: bytes) -> None:
    """Writes ``data`` to a file this process created, without following a link, and syncs it."""
    fd = os.open(path, os.O_WRONLY | os.O_TRUNC | getattr(os, "O_NOFOLLOW", 0))
    with open(fd, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())


def sync_file(path: str) -> None:
    """Makes sure a file's data is on the disk (a full disk may only say so now)."""
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0))
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def sync_folder(path: str) -> None:
    """Makes sure a folder's entries (a rename into it) are on the disk; best effort."""
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


# -- swapping two names in one step -------------------------------------------------

_AT_FDCWD = -100
_RENAME_EXCHANGE = 2
_renameat2: Callable[..., int] | Literal[False] | None = None  # False: the system has none


def _load_renameat2() -> Callable[..., int] | None:
    global _renameat2
    if _renameat2 is None:
        _renameat2 = False
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            fn = libc.renameat2
        except (OSError, AttributeError):
            return None
        fn.argtypes = (ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint)
        fn.restype = ctypes.c_int
        _renameat2 = fn
    return _renameat2 or None


def exchange(a: str, b: str) -> bool:
    """Swaps the entries ``a`` and ``b`` in one step; False where the system or its file system cannot."""
    fn = _load_renameat2()
    if fn is None:
        return False
    if fn(_AT_FDCWD, os.fsencode(a), _AT_FDCWD, os.fsencode(b), _RENAME_EXCHANGE) == 0:
        return True
    code = ctypes.get_errno()
    if code in (errno.ENOSYS, errno.EINVAL, errno.ENOTSUP, errno.EOPNOTSUPP):
        return False
    raise OSError(code, os.strerror(code), a)


# -- the outputs ------------------------------------------------------------------


class Staged:
    """One output prepared at ``temp``, to be put in place at ``out``.

    ``folder``: whether it is a folder (an existing folder at ``out`` is
    swapped for it whole), else a regular file.
    """

    def __init__(self, out: str, temp: str, folder: bool):
        self.out = out
        self.target = os.path.realpath(out) if folder else os.path.abspath(out)
        self.temp = temp
        self.folder = folder
        self._old: str | None = None  # where the replaced output waits to be deleted
        self._existed = False  # something was at the target
        self._moved: list[str] = []  # entries of the old folder moved into the new one
        self._placed = False

    def check(self) -> None:
        (check_folder_target if self.folder else check_file_target)(self.target)

    def put_in_place(self) -> None:
        target = self.target
        if not os.path.lexists(target):
            os.rename(self.temp, target)
        else:
            self._existed = True
            if self.folder:
                _keep_mode(target, self.temp)
                self._bring_over(target)
            if exchange(self.temp, target):
                self._old = self.temp  # the old output now sits at the temporary name
            else:
                self._old = self.temp + ".old"
                if self.folder or not _link(target, self._old):
                    # Rename the old one away, then the new one in.
                    os.rename(target, self._old)
                    try:
                        os.rename(self.temp, target)
                    except OSError:
                        os.rename(self._old, target)
                        self._old = None
                        raise
                else:  # a second name keeps the old file while the new one replaces it in one step
                    try:
                        os.replace(self.temp, target)
                    except OSError:
                        _remove(self._old)
                        self._old = None
                        raise
        self._placed = True
        sync_folder(os.path.dirname(target))

    def _bring_over(self, target: str) -> None:
        """Gives the new folder what the old one holds that the run did not write.

        Files get a second name (the old folder keeps them until it is
        deleted); anything else is moved, and moved back by undo().
        """
        try:
            names = os.listdir(target)
        except OSError:
            return
        for name in names:
            new = os.path.join(self.temp, name)
            if os.path.lexists(new):
                continue
            old = os.path.join(target, name)
            if os.path.isdir(old) and not os.path.islink(old) or not _link(old, new):
                os.rename(old, new)
                self._moved.append(name)

    def _move_back(self, old_folder: str) -> None:
        for name in self._moved:
            os.rename(os.path.join(self.temp, name), os.path.join(old_folder, name))
        self._moved = []

    def undo(self) -> None:
        """Puts the earlier output back (or removes the new one where there was none)."""
        if not self._placed:
            return
        target = self.target
        if not self._existed:
            os.rename(target, self.temp)  # discard() removes it
        else:
            old = self._old
            assert old is not None  # put_in_place moved the earlier output there
            if old == self.temp:
                exchange(self.temp, target)
            elif self.folder:
                os.rename(target, self.temp)
                os.rename(old, target)
            else:
                os.replace(old, target)
            self._old = None
        self._placed = False
        if self.folder:
            self._move_back(target)

    def clean_up(self) -> None:
        """Deletes the replaced output, once every output of the run is in place."""
        if self._old is not None:
            _remove(self._old)
            self._old = None

    def discard(self) -> None:
        """Removes the temporary (an output never put in place)."""
        if not self._placed:
            if self._moved:  # an undo that failed half-way: keep what the old folder held
                try:
                    self._move_back(self.target)
                except OSError:
                    return
            _remove(self.temp)


def _link(source: str, name: str) -> bool:
    try:
        os.link(source, name, follow_symlinks=False)
    except (OSError, NotImplementedError):
        return False
    return True


def _keep_mode(old: str, new: str) -> None:
    """Gives a new folder the permissions of the folder it replaces."""
    try:
        mode = os.stat(old).st_mode
        os.chmod(new, stat.S_IMODE(mode))
    except OSError:
        pass


def _remove(path: str) -> None:
    try:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        else:
            os.remove(path)
    except FileNotFoundError:
        pass
    except OSError:
        pass


def commit_all(staged: list[Staged]) -> None:
    """Puts every staged output in place as one step (see the module's notes); OutputError if any fails."""
    with signals.deferred():
        for s in staged:
            s.check()
        done: list[Staged] = []
        for s in staged:
            try:
                s.put_in_place()
            except OSError as e:
                for d in reversed(done):
                    try:
                        d.undo()
                    except OSError:
                        pass
                raise OutputError(f"{s.out}: cannot write: {reason(e)}") from None
            done.append(s)
        for s in done:
            s.clean_up()


def staged_file(out: str) -> Staged:
    """A new empty file beside ``out`` (its folder made if need be), staged to become ``out``."""
    parent = make_parent(out)
    name, ext = os.path.splitext(os.path.basename(out))
    return Staged(out, new_temp(out, create_file, parent, f".{name}.", f".partial{ext}"), folder=False)


def staged_folder(out: str) -> Staged:
    """A new empty folder beside ``out`` (its parent made if need be), staged to become ``out``."""
    target = os.path.realpath(out.rstrip("/\\") or out)
    parent = make_parent(target)
    temp = new_temp(out, lambda p: os.mkdir(p, 0o777), parent, f".{os.path.basename(target)}.", ".partial")
    return Staged(out, temp, folder=True)


class OutputSet:
    """The outputs of one run: each prepared under a temporary name, then all committed together.

    ``inputs`` are the run's input files, which no output may overwrite.
    Sinks (videos, images, image folders) join with ``add``.
    """

    def __init__(self, inputs=()):
        self.inputs = [p for p in inputs if p is not None]
        self._staged: list[Staged] = []
        self._members: list = []  # sinks and the like, discarded with the set
        self.committed = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if not self.committed:
            self.discard()
        return False

    def _check_new(self, out: str) -> None:
        check_not_input(out, self.inputs)
        for s in self._staged:
            if _same_file(out, s.out) or os.path.abspath(out) == os.path.abspath(s.out):
                raise InputError(f"{out}: named as two outputs of the run")

    def file(self, out: str) -> str:
        """A new empty file, beside ``out``, to write the output into; returns its path."""
        check_file_target(out)
        self._check_new(out)
        staged = staged_file(out)
        self._staged.append(staged)
        return staged.temp

    def folder(self, out: str) -> str:
        """A new empty folder, beside ``out``, to fill with the output; returns its path."""
        check_folder_target(out)
        self._check_new(out)
        staged = staged_folder(out)
        self._staged.append(staged)
        return staged.temp

    def text(self, out: str, text: str) -> None:
        """The output ``out`` holding ``text`` (UTF-8), written and flushed to the disk now."""
        temp = self.file(out)
        try:
            write_new_file(temp, text.encode("utf-8"))
        except OSError as e:
            raise OutputError(f"{out}: cannot write: {reason(e)}") from None

    def add(self, member) -> None:
        """A sink (or anything with ``staged`` outputs and ``discard()``) committed with the rest."""
        for s in member.staged:
            check_not_input(s.out, self.inputs)
        self._members.append(member)

    def adopt(self, out: str, temp: str, folder: bool = False) -> None:
        """An output another process prepared at ``temp``, to be put in place at ``out``."""
        self._staged.append(Staged(out, temp, folder))

    def all_staged(self) -> list[Staged]:
        staged = []
        for m in self._members:
            staged.extend(m.staged)
        return staged + self._staged

    def commit(self) -> None:
        commit_all(self.all_staged())
        self.committed = True
        for m in self._members:
            m.committed()

    def discard(self) -> None:
        for s in self._staged:
            s.discard()
        for m in self._members:
            m.discard()


__all__ = ["OutputSet", "Staged", "commit_all", "check_file_target", "check_folder_target"]
