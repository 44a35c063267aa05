"""Read acquisitions recorded by the velkdaq hardware server."""

from velkacq._velkacq import Acquisition, export_csv, is_acquisition, list_acquisitions  # noqa: F401
from velkacq._velkacq import ExportError, FullChunkError, MetadataError, ParsingError  # noqa: F401
from velkacq._velkacq import __version__  # noqa: F401
from velkacq._awkward import to_awkward  # noqa: F401
from velkacq._dask import to_dask  # noqa: F401
from velkacq._hdf5 import export_hdf5  # noqa: F401
from velkacq._run_info import run_info as _run_info
from velkacq._spectra import spectra as _spectra

Acquisition.spectra = _spectra
Acquisition.run_info = property(_run_info)

__all__ = ["Acquisition", "list_acquisitions", "is_acquisition", "export_csv", "to_awkward", "to_dask",
           "ParsingError", "MetadataError", "ExportError", "FullChunkError", "export_hdf5"]
