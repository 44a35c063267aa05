"""python -m velkacq ls, info and export on small acquisitions, and Acquisition in a `with` block and in a
notebook."""

import os
import pty
import subprocess
import sys

import pytest

import velkacq
from conftest import TISK_PARAMS, pedestals_bytes, tiskv3_event, write_acquisition


def velkacq_cli(*arguments, cwd=None):
    done = subprocess.run([sys.executable, "-m", "velkacq", *map(str, arguments)], capture_output=True, text=True,
                          timeout=60, cwd=cwd)
    return done.returncode, done.stdout, done.stderr


@pytest.fixture
def root(tmp_path):
    """Three acquisitions and two entries that are none: a plain directory and a file."""
    root = tmp_path / "acquisitions"
    root.mkdir()
    write_acquisition(root, "run10", dict(TISK_PARAMS), chunks=[[tiskv3_event([(0, i, i)]) for i in range(3)]] * 2)
    write_acquisition(root, "run9", dict(TISK_PARAMS, model="pelmv2"), [])
    write_acquisition(root, "a-long-name", dict(TISK_PARAMS), [tiskv3_event([(1, 2, 3)])])
    (root / "notes").mkdir()
    (root / "readme.txt").write_text("x")
    return root


def size_of(path):
    return sum(f.stat().st_size for f in path.iterdir())


def test_ls_lists_the_acquisitions_by_name_in_columns(root):
    status, out, err = velkacq_cli("ls", root)
    assert (status, err) == (0, "")
    sizes = {name: size_of(root / name) for name in ("a-long-name", "run10", "run9")}
    width = len(str(max(sizes.values())))
    assert out.splitlines() == [
        "NAME         MODEL   EVENTS  CHUNKS  " + "BYTES".rjust(max(5, width)),
        f"a-long-name  tiskv3       1       1  {sizes['a-long-name']:>{max(5, width)}}",
        f"run10        tiskv3       6       2  {sizes['run10']:>{max(5, width)}}",
        f"run9         pelmv2       0       1  {sizes['run9']:>{max(5, width)}}",
    ]


@pytest.mark.parametrize("path", ["nosuch", "readme.txt"])
def test_ls_of_what_is_not_a_directory_fails_in_one_line(root, path):
    assert velkacq_cli("ls", root / path) == (1, "", f"velkacq: {root / path} is not a directory\n")


def test_ls_of_an_empty_directory_prints_nothing(tmp_path):
    assert velkacq_cli("ls", tmp_path) == (0, "", "")


def test_info_tells_the_repr_the_size_and_the_metadata(root):
    status, out, err = velkacq_cli("info", root / "run10")
    acq = velkacq.Acquisition(root / "run10")
    assert (status, err) == (0, "")
    assert out == (f"{acq!r}\nsize on disk: {size_of(root / 'run10')} bytes\n"
                   "params:\n  model: tiskv3\n  channels: 4\n  windows: 64\n  samples: 2\nregisters: {}\n")


def test_info_adds_the_run_record_when_there_is_one(root):
    (root / "run10" / "run.json").write_text('{"run_number": 4, "operator": "Ada", "ended_by": "limit"}')
    status, out, err = velkacq_cli("info", root / "run10")
    assert (status, err) == (0, "")
    assert out.endswith("registers: {}\nrun:\n  run_number: 4\n  operator: Ada\n  ended_by: limit\n")
    assert velkacq.Acquisition(root / "run10").run_info == {"run_number": 4, "operator": "Ada", "ended_by": "limit"}


@pytest.mark.parametrize("command", ["info", "export"])
@pytest.mark.parametrize("name", ["notes", "nosuch"])
def test_what_is_not_an_acquisition_fails_in_one_line(root, tmp_path, command, name):
    extra = [tmp_path / "out"] if command == "export" else []
    status, out, err = velkacq_cli(command, root / name, *extra)
    assert (status, out, err) == (1, "", f"velkacq: {root / name} is not an acquisition (no metadata.yml there)\n")
    assert not (tmp_path / "out").exists()


def test_info_of_unreadable_metadata_fails_in_one_line(root):
    (root / "run9" / "metadata.yml").write_text("params: {model: tiskv3}\nregisters: {}\n")
    status, out, err = velkacq_cli("info", root / "run9")
    assert (status, out) == (1, "") and err.startswith(f"velkacq: {root / 'run9'}: Could not process metadata")


def export_reference(acq, tmp_path, pedestals):
    reference = tmp_path / f"reference-{pedestals}"
    reference.mkdir()
    velkacq.export_csv(acq, range(len(acq)), reference, pedestals)
    return {p.name: p.read_bytes() for p in reference.iterdir()}


@pytest.mark.parametrize("pedestals", [False, True])
def test_export_writes_every_event_into_a_new_directory(root, tmp_path, pedestals):
    path = root / "run10"
    (path / "pedestals_calibration").write_bytes(pedestals_bytes([[[0.5, 1]] * 64] * 4))
    target = tmp_path / "new" / "csv"
    status, out, err = velkacq_cli("export", path, target, *(["--pedestals"] if pedestals else []))
    assert (status, out, err) == (0, f"exported 6 events of run10 to {target}\n", "")
    written = {p.name: p.read_bytes() for p in target.iterdir()}
    acq = velkacq.Acquisition(path)
    assert written == export_reference(acq, tmp_path, pedestals)
    assert written != export_reference(acq, tmp_path, not pedestals)


def test_export_says_what_it_could_not_do(root, tmp_path):
    status, out, err = velkacq_cli("export", root / "run10", tmp_path / "csv", "--pedestals")
    assert status == 0 and out == f"exported 6 events of run10 to {tmp_path / 'csv'}\n"
    assert err.startswith("velkacq: warning: export_csv: ") and "pedestal" in err and err.count("\n") == 1


def test_export_into_a_file_fails_in_one_line(root, tmp_path):
    (tmp_path / "taken").write_text("x")
    status, out, err = velkacq_cli("export", root / "run10", tmp_path / "taken")
    assert (status, out) == (1, "") and err.startswith(f"velkacq: cannot create {tmp_path / 'taken'}: ")


def run_with_terminal_stderr(arguments):
    """The command line with standard error on a pseudo-terminal; (status, what the terminal showed)."""
    master, slave = pty.openpty()
    process = subprocess.Popen([sys.executable, "-m", "velkacq", *map(str, arguments)], stdout=subprocess.DEVNULL,
                               stderr=slave)
    os.close(slave)
    shown = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the terminal's other side closed
            break
        if not chunk:
            break
        shown += chunk
    os.close(master)
    return process.wait(timeout=60), shown.decode()


def test_export_draws_a_progress_bar_on_a_terminal_only(tmp_path):
    events = [tiskv3_event([(0, i % 64, i)]) for i in range(2500)]
    path = write_acquisition(tmp_path, "big", dict(TISK_PARAMS), events)
    status, shown = run_with_terminal_stderr(["export", path, tmp_path / "csv"])
    assert status == 0
    bars = shown.replace("\r\n", "\n").split("\r")
    assert bars[0] == "" and bars[-1] == "[" + "#" * 30 + "] 2500/2500 events\n"
    assert "[" + "#" * 12 + "-" * 18 + "] 1000/2500 events" in bars
    assert len(list((tmp_path / "csv").iterdir())) == 3
    assert velkacq_cli("export", path, tmp_path / "again")[2] == ""


def test_an_acquisition_in_a_with_block_lets_go_of_its_files(root):
    path = root / "run10"

    def files_held():
        links = []
        for fd in os.listdir("/proc/self/fd"):
            try:
                links.append(os.readlink(f"/proc/self/fd/{fd}"))
            except OSError:
                pass
        return sum(link.startswith(str(path) + os.sep) for link in links)

    with velkacq.Acquisition(path) as acq:
        assert acq[5]["window_labels"][0] == [2] and files_held() > 0
    assert files_held() == 0
    # Closed, it still reads: the files are opened again.
    assert len(acq) == 6 and acq[0]["data"][0] == [0.0, 1.0]
    acq.close()
    assert files_held() == 0
    with pytest.raises(KeyError):
        with velkacq.Acquisition(path) as acq:
            acq[1]
            raise KeyError
    assert files_held() == 0


def test_the_notebook_display_is_the_escaped_repr(tmp_path):
    path = write_acquisition(tmp_path, "<b>&'run'", dict(TISK_PARAMS, model="<script>"), [])
    acq = velkacq.Acquisition(path)
    html = acq._repr_html_()
    assert html.startswith("<pre>") and html.endswith("</pre>")
    assert "<script>" not in html and "<b>" not in html and "&lt;script&gt;" in html
    assert html[5:-6].replace("&lt;", "<").replace("&gt;", ">").replace("&#x27;", "'").replace(
        "&quot;", '"').replace("&amp;", "&") == repr(acq)


def test_total_size_is_the_bytes_on_disk(root):
    assert velkacq.Acquisition(root / "run10").total_size == size_of(root / "run10")
