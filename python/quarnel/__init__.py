"""quarnel: a persistent, searchable memory of Chinese text.

The memory itself is the extension module `_quarnel`.  This package adds
what is written in Python on top of it: `quarnel.cluster`, a memory split
into shards on a Ray cluster (install with `pip install .[cluster]`; Ray is
imported only by that module).
"""
