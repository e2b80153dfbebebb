"""sarnic: streaming DSP objects for spread-spectrum and burst radio links.

Native modules: ``sarnic.acquire``, ``sarnic.track``, ``sarnic.sig``, ``sarnic.filter``.
"""

__version__ = "0.1.0"
