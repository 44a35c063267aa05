import velkacq
import velkdaq_core


def test_server_module_reports_its_version():
    assert velkdaq_core.__version__ == "0.2.4"


def test_acquisition_module_imports():
    assert velkacq.__name__ == "velkacq"
