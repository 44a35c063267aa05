"""Looks at recorded acquisitions from a shell:

python -m velkacq ls ROOT                       the acquisitions in ROOT: name, model, events, chunks, bytes
python -m velkacq info ACQ                      one acquisition: what it holds, its size, its run record and its metadata
python -m velkacq export ACQ DIR [--pedestals]  every event as CSV files in DIR (created if missing)"""

import argparse
import os
import sys
import warnings

import yaml

import velkacq

PROG = "python -m velkacq"
BAR_WIDTH = 30


class Refusal(Exception):
    """Why a command cannot be done, shown as one line."""


def open_acquisition(path):
    if not velkacq.is_acquisition(path):
        raise Refusal(f"{path} is not an acquisition (no metadata.yml there)")
    try:
        return velkacq.Acquisition(path)
    except Exception as error:  # the reader's own types, OSError, and the YAML loader's
        raise Refusal(f"{path}: {error}") from None


def known(read):
    """The value `read` gives, or "?" where the files do not tell it."""
    try:
        return str(read())
    except (OSError, IndexError, ValueError):
        return "?"


def list_root(args):
    if not os.path.isdir(args.root):
        raise Refusal(f"{args.root} is not a directory")
    rows = [("NAME", "MODEL", "EVENTS", "CHUNKS", "BYTES")]
    for acq in sorted(velkacq.list_acquisitions(args.root), key=lambda a: a.name):
        rows.append((acq.name, str(acq.params.get("model", "?")), known(lambda: len(acq)),
                     known(lambda: acq.chunk_count), known(lambda: acq.total_size)))
    if len(rows) == 1:
        return
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    for row in rows:
        cells = [row[0].ljust(widths[0]), row[1].ljust(widths[1])]
        cells += [cell.rjust(width) for cell, width in zip(row[2:], widths[2:])]
        print("  ".join(cells).rstrip())


def show_info(args):
    with open_acquisition(args.acq) as acq:
        print(repr(acq))
        print(f"size on disk: {known(lambda: acq.total_size)} bytes")
        print(yaml.safe_dump(acq.metadata, sort_keys=False, default_flow_style=False), end="")
        if acq.run_info is not None:
            print(yaml.safe_dump({"run": acq.run_info}, sort_keys=False, default_flow_style=False), end="")


def progress_bar(stream):
    """A callable for `export_csv` that redraws one bar line on `stream`."""
    def show(done, total):
        filled = BAR_WIDTH * done // total if total else BAR_WIDTH
        stream.write(f"\r[{'#' * filled}{'-' * (BAR_WIDTH - filled)}] {done}/{total} events")
        if done == total:
            stream.write("\n")
        stream.flush()
    return show


def export(args):
    with open_acquisition(args.acq) as acq:
        try:
            os.makedirs(args.dir, exist_ok=True)
        except OSError as error:
            raise Refusal(f"cannot create {args.dir}: {error.strerror or error}") from None
        progress = progress_bar(sys.stderr) if sys.stderr.isatty() else None
        count = len(acq)
        with warnings.catch_warnings(record=True) as told:
            warnings.simplefilter("always")
            try:
                velkacq.export_csv(acq, range(count), args.dir, args.pedestals, progress=progress)
            except KeyboardInterrupt:
                raise Refusal(f"export stopped; the files in {args.dir} are whole") from None
            except Exception as error:
                raise Refusal(f"{args.acq}: {error}") from None
        for warning in told:
            print(f"velkacq: warning: {warning.message}", file=sys.stderr)
        print(f"exported {count} events of {acq.name} to {args.dir}")


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog=PROG, description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    listing = commands.add_parser("ls", help="list the acquisitions in a directory")
    listing.add_argument("root", metavar="ROOT")
    listing.set_defaults(run=list_root)
    info = commands.add_parser("info", help="describe one acquisition")
    info.add_argument("acq", metavar="ACQ")
    info.set_defaults(run=show_info)
    exporting = commands.add_parser("export", help="write every event as CSV files")
    exporting.add_argument("acq", metavar="ACQ")
    exporting.add_argument("dir", metavar="DIR")
    exporting.add_argument("--pedestals", action="store_true",
                           help="subtract the acquisition's pedestal table from the samples")
    exporting.set_defaults(run=export)
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_arguments(argv)
    try:
        args.run(args)
    except Refusal as refusal:
        print(f"velkacq: {refusal}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader of the output went away (`| head`): nothing more to say.
        sys.stderr.close()
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
