"""Compact containers keyed by unsigned 64-bit integers and byte strings."""

from halvern_trie import _halvern
from halvern_trie._halvern import *  # noqa: F401,F403

__version__ = _halvern.__version__
__all__ = list(_halvern.__all__) if hasattr(_halvern, "__all__") else ["__version__"]
