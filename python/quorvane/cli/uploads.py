"""Server side of uploads: file name checks and writing into one directory.

A name is a single plain file name: it can never leave the upload
directory. Files are opened relative to a descriptor of that directory
with O_NOFOLLOW, written to a hidden temporary file and renamed into place
only when complete; without overwrite permission an existing name is never
replaced (the final step is a hard link, which fails if the name exists).
"""

import hashlib
import os
import stat
from dataclasses import dataclass, field

from quorvane.cli.protocol import UploadRequest, UploadResult

MAX_NAME_BYTES = 255
TEMP_PREFIX = ".quorvane-upload-"


class Refused(Exception):
    """An upload the server will not accept; the text goes back to the client."""


def check_name(name: str) -> None:
    if not name:
        raise Refused("empty file name")
    if "\0" in name:
        raise Refused("file name contains a NUL character")
    if "/" in name or "\\" in name or (os.altsep and os.altsep in name):
        raise Refused("file name must not contain a path separator")
    if name in (".", ".."):
        raise Refused("file name must not be . or ..")
    if name.startswith(TEMP_PREFIX):
        raise Refused("file name is reserved")
    if any(ord(c) < 32 for c in name):
        raise Refused("file name contains a control character")
    if len(name.encode("utf-8", "surrogatepass")) > MAX_NAME_BYTES:
        raise Refused("file name is too long")


@dataclass
class Upload:
    request: UploadRequest
    temp_name: str
    fd: int
    received: int = 0
    digest: "hashlib._Hash" = field(default_factory=hashlib.sha256)
    failure: str = ""


class UploadStore:
    """Uploads in progress and finished, keyed by their client's random token.

    Every method runs on the server's thread, so no lock is needed."""

    MAX_PENDING = 64

    def __init__(self, directory: str, allow_overwrite: bool, max_size: int) -> None:
        try:
            # A directory that does not exist yet is made (as `mkdir -p` would).
            os.makedirs(directory, exist_ok=True)
            self.dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
        except OSError as e:
            from quorvane.cli.errors import CliError
            raise CliError(f"cannot use upload directory {directory}: {e.strerror}") from None
        self.directory = directory
        self.allow_overwrite = allow_overwrite
        self.max_size = max_size
        self.pending: dict[bytes, Upload] = {}
        self.streaming: dict[bytes, Upload] = {}
        self.results: dict[bytes, UploadResult] = {}

    def begin(self, request: UploadRequest) -> str:
        """Validates an announced upload and opens its temporary file.
        Returns a short description; raises Refused."""
        check_name(request.name)
        if len(request.token) != 16:
            raise Refused("bad upload token")
        if request.token in self.pending or request.token in self.streaming:
            raise Refused("upload token already in use")
        if len(self.pending) + len(self.streaming) >= self.MAX_PENDING:
            raise Refused("too many uploads in progress")
        if self.max_size and request.size > self.max_size:
            raise Refused(f"file too large (limit {self.max_size} bytes)")
        self._check_target(request.name, request.overwrite)
        temp_name = f"{TEMP_PREFIX}{request.token.hex()}"
        try:
            fd = os.open(temp_name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600,
                         dir_fd=self.dir_fd)
        except OSError as e:
            raise Refused(f"cannot create file: {e.strerror}") from None
        self.pending[request.token] = Upload(request, temp_name, fd)
        return f"{request.name} ({request.size} bytes)"

    def _check_target(self, name: str, overwrite: bool) -> None:
        try:
            st = os.stat(name, dir_fd=self.dir_fd, follow_symlinks=False)
        except FileNotFoundError:
            return
        if stat.S_ISLNK(st.st_mode):
            raise Refused("a symbolic link with that name exists")
        if not stat.S_ISREG(st.st_mode):
            raise Refused("something other than a file has that name")
        if not (overwrite and self.allow_overwrite):
            raise Refused("a file with that name exists" +
                          ("" if self.allow_overwrite else " and the server does not overwrite"))

    def attach(self, token: bytes) -> Upload | None:
        """The stream carrying this token's data has started."""
        upload = self.pending.pop(token, None)
        if upload is not None:
            self.streaming[token] = upload
        return upload

    def write(self, upload: Upload, data: bytes) -> None:
        if upload.failure:
            return
        if upload.received + len(data) > upload.request.size:
            upload.failure = "more data than announced"
            return
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(upload.fd, view):]
        except OSError as e:
            upload.failure = f"write failed: {e.strerror}"
            return
        upload.received += len(data)
        upload.digest.update(data)

    def finish(self, upload: Upload) -> UploadResult:
        token = upload.request.token
        self.streaming.pop(token, None)
        result = self._complete(upload)
        if not result.ok:
            self._discard(upload)
        self._remember(token, result)
        return result

    def cancel(self, upload: Upload, reason: str) -> UploadResult:
        self.streaming.pop(upload.request.token, None)
        self._discard(upload)
        result = UploadResult(False, reason, upload.received, "")
        self._remember(upload.request.token, result)
        return result

    def _complete(self, upload: Upload) -> UploadResult:
        request = upload.request
        failure = upload.failure
        if not failure and upload.received != request.size:
            failure = f"received {upload.received} of {request.size} bytes"
        if not failure:
            try:
                os.fsync(upload.fd)
                os.close(upload.fd)
                upload.fd = -1
                self._place(upload)
            except Refused as e:
                failure = str(e)
            except OSError as e:
                failure = f"cannot store file: {e.strerror}"
        if failure:
            return UploadResult(False, failure, upload.received, "")
        return UploadResult(True, f"stored as {request.name}", upload.received,
                            upload.digest.hexdigest())

    def _place(self, upload: Upload) -> None:
        name = upload.request.name
        if upload.request.overwrite and self.allow_overwrite:
            # The target was checked at the start; check again in case a
            # symlink or directory appeared since. rename replaces a link
            # itself, never what it points to.
            self._check_target(name, True)
            os.replace(upload.temp_name, name, src_dir_fd=self.dir_fd, dst_dir_fd=self.dir_fd)
            return
        try:
            os.link(upload.temp_name, name, src_dir_fd=self.dir_fd, dst_dir_fd=self.dir_fd,
                    follow_symlinks=False)
        except FileExistsError:
            raise Refused("a file with that name exists") from None
        os.unlink(upload.temp_name, dir_fd=self.dir_fd)

    def _discard(self, upload: Upload) -> None:
        if upload.fd >= 0:
            os.close(upload.fd)
            upload.fd = -1
        try:
            os.unlink(upload.temp_name, dir_fd=self.dir_fd)
        except OSError:
            pass

    def _remember(self, token: bytes, result: UploadResult) -> None:
        self.results[token] = result
        while len(self.results) > self.MAX_PENDING:
            self.results.pop(next(iter(self.results)))

    def status(self, token: bytes) -> UploadResult:
        result = self.results.pop(token, None)
        if result is not None:
            return result
        if token in self.pending or token in self.streaming:
            return UploadResult(False, "upload still in progress", 0, "")
        return UploadResult(False, "unknown upload", 0, "")

    def close(self) -> None:
        """Removes the temporary files of unfinished uploads."""
        for upload in [*self.pending.values(), *self.streaming.values()]:
            self._discard(upload)
        self.pending.clear()
        self.streaming.clear()
        os.close(self.dir_fd)
