"""velkdaq hardware server, and a client of its HTTP API."""

from velkdaq_core._velkdaq_core import *  # noqa: F401,F403
from velkdaq_core._velkdaq_core import __version__  # noqa: F401
from velkdaq_core.client import Client, ServerError  # noqa: F401
