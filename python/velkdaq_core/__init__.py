"""velkdaq hardware server."""

from velkdaq_core._velkdaq_core import *  # noqa: F401,F403
from velkdaq_core._velkdaq_core import __version__  # noqa: F401
