"""quorix: grants between identities, checked where they are used.

A person's identity grants an agent's identity a narrow authority (some
permissions on some servers, projects and views, until an expiry). The grant
is a signed JSON document kept in a store directory; any process that opens
the store later finds the same active grant with the same meaning.

This package works on the same store and documents as the ``quorix``
command, through the same C++ libraries (the extension ``quorix._quorix``):

    >>> import quorix
    >>> store = quorix.Store("/tmp/demo-store", create=True)
    >>> alice = store.create_identity("alice")
    >>> bot = store.create_identity("build-bot", agent=True)
    >>> g = store.grant(alice, bot, permissions=["push"], projects=["acme/*"],
    ...                 expires_in=3600)
    >>> store.check(bot, "push", project="acme/web").allowed
    True
    >>> store.check(bot, "push").text
    'allowed only for project acme/*; no project was asked'

Every failure is a :class:`quorix.Error` (or a subclass) carrying the
library's message.
"""

from ._quorix import (
    PERMISSIONS,
    AdmissionError,
    AlreadyExistsError,
    CheckResult,
    Error,
    Grant,
    Identity,
    InvalidArgumentError,
    InvalidPassword,
    NotFoundError,
    PasswordRequired,
    Revocation,
    Scope,
    Store,
    StoreError,
    TimeRangeError,
    VerificationError,
    admit,
    canonicalize,
    content_hash,
    sign_request,
    verify,
    verify_request,
)

__all__ = [
    "PERMISSIONS",
    "AdmissionError",
    "AlreadyExistsError",
    "CheckResult",
    "Error",
    "Grant",
    "Identity",
    "InvalidArgumentError",
    "InvalidPassword",
    "NotFoundError",
    "PasswordRequired",
    "Revocation",
    "Scope",
    "Store",
    "StoreError",
    "TimeRangeError",
    "VerificationError",
    "admit",
    "canonicalize",
    "content_hash",
    "sign_request",
    "verify",
    "verify_request",
]

for _name in ("CheckResult", "Grant", "Identity", "Revocation", "Scope", "Store"):
    globals()[_name].__module__ = __name__
del _name
