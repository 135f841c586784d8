"""Stand-in for the package's utilities that the native modules call."""

import hashlib


def compute_signature(text):
    """The signature of a cache key's input: lower-case hexadecimal, so that
    it is safe in a file name."""
    return hashlib.blake2b(text.encode("utf-8", "surrogatepass"), digest_size=16).hexdigest()
