"""Gives slixmpp's SCRAM the C implementation of PBKDF2.

slixmpp derives SCRAM's salted password (Hi of RFC 5802) with an HMAC loop in
pure Python, some 25 ms of its login. The login benchmark puts this folder on
PYTHONPATH for its slixmpp process, so that slixmpp is measured with
hashlib.pbkdf2_hmac, as a client written in C would be. The fast function is
checked against slixmpp's own before it takes over; if they differ, nothing
changes.
"""

import hashlib
import sys

try:
    from slixmpp.util.sasl import mechanisms as _mechanisms
except Exception:  # no slixmpp here: nothing to speed up
    _mechanisms = None


def _install():
    scram = _mechanisms.SCRAM
    slow = scram.Hi

    def fast(self, text, salt, iterations):
        name = self.hash_name.lower().replace("-", "")
        return hashlib.pbkdf2_hmac(name, _mechanisms.bytes(text), salt, iterations)

    for hash_name in ("SHA-1", "SHA-256"):
        probe = scram.__new__(scram)
        probe.hash_name = hash_name
        probe.hash = _mechanisms.hash(hash_name)
        if fast(probe, "pencil", b"salt", 3) != slow(probe, "pencil", b"salt", 3):
            sys.stderr.write("fair-scram: pbkdf2_hmac differs from slixmpp's Hi; left as it was\n")
            return
    scram.Hi = fast


if _mechanisms is not None:
    _install()
