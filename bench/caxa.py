"""caxa 3.0.1, the peer the benchmark compares with, run as a black box: its published
Windows stub (`stubs/stub--win32--x64` in the npm package, fetched and pinned by SHA-512
like the real programs) as it is. Its README documents the executable it forms: the stub,
whose last bytes are the separator line `CAXACAXACAXA`, then a gzipped tar of the folder,
then a newline and a JSON footer naming an identifier and the command, in which
`{{caxa}}` stands for the folder it unpacks into. Run, the stub unpacks on its first start
into `%TEMP%\\caxa\\applications\\<identifier>\\0` (seen by running it), keeping a folder
`%TEMP%\\caxa\\locks\\<identifier>` beside it, and on every start runs the command with the
user's arguments after it, returning the command's exit code."""

import json
import subprocess
import sys

import common

sys.path.insert(0, str(common.ROOT / "scripts"))
import fetch_npm_program  # noqa: E402

PACKAGE, VERSION = fetch_npm_program.PROGRAMS["caxa"][:2]
SEPARATOR_LINE = b"\nCAXACAXACAXA\n"


def stub():
    """The stub's bytes (fetched once); a failed fetch ends the benchmark."""
    try:
        folder = fetch_npm_program.fetch("caxa")
    except fetch_npm_program.FetchError as e:
        sys.exit(f"bench: {e}")
    data = (folder / fetch_npm_program.PROGRAMS["caxa"][4]).read_bytes()
    assert data.endswith(SEPARATOR_LINE), "caxa's stub no longer ends with its separator line"
    return data


def build(stub_bytes, folder, command, identifier, out):
    """Forms caxa's executable of `folder` at `out` as its README describes. The archive is
    GNU tar's, gzipped at gzip's default level (caxa's own packer, a Node.js program, is not
    run: only the stub's side is compared)."""
    with open(out, "wb") as f:
        f.write(stub_bytes)
        f.flush()
        subprocess.run(["tar", "-C", str(folder), "-czf", "-", "."], stdout=f, check=True)
        f.write(b"\n" + json.dumps({"identifier": identifier, "command": command}).encode())


def unpacked(identifier):
    """The folders the stub makes for `identifier`: removing both makes its next start a
    first one."""
    root = common.wine_folder("TEMP") / "caxa"
    parts = identifier.split("/")
    return [root.joinpath("applications", *parts), root.joinpath("locks", *parts)]
