"""Command-line entry point of the hardware server."""

import sys


def main() -> int:
    print("velkdaq_core: the hardware server is not part of this build yet; "
          "the package is installed and `import velkacq` works.", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
