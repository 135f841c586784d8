__version__ = "0.1.2"
__lang_id__ = "brisel"


def _get_build_date():
    """The build stamp of the package; None for a development tree."""
    return None
