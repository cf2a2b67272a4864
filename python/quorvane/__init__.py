"""quorvane: oscillatory mode decomposition and analysis of brain signals."""

from quorvane import _core
from quorvane._core import *  # noqa: F401,F403

__version__ = _core.__version__
__all__ = list(_core.__all__)
