"""The live spectra the server saved with a run when it stopped."""

import json
import os

SPECTRA_FILE = "spectra.json"


def spectra(self):
    """The live spectra saved with this acquisition when its run stopped, as the server's
    GET /server/spectra gives them (per channel `amplitude`, `integral` and `peak_position` histograms
    with `edges` and `counts`, the settings used and the share of events histogrammed); None when the
    run saved none."""
    try:
        with open(os.path.join(self.path, SPECTRA_FILE), encoding="utf-8") as file:
            return json.load(file)
    except FileNotFoundError:
        return None
