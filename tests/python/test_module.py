import halvern_trie
from halvern_trie import _halvern


def test_version():
    assert _halvern.__version__ == "0.13.0"
    assert halvern_trie.__version__ == "0.13.0"
