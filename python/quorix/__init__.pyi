"""Type stubs of the quorix package (the extension quorix._quorix)."""

import datetime
import os
from typing import Any, Iterable, Mapping, Optional, TypedDict, Union

_Bytes = Union[bytes, bytearray, memoryview, str]
_Password = Union[str, bytes, bytearray, memoryview, None]
_Texts = Union[str, Iterable[str], None]
_Who = Union["Identity", str]

PERMISSIONS: tuple[str, ...]
"""The permission names: read, record, push, pull, manage_views, manage_tags, admin, full."""

class Error(Exception):
    """Base class of every error the quorix package raises."""

class AdmissionError(Error):
    """The bytes are not an admitted document (strict JSON admission rejected them)."""

class VerificationError(Error):
    """A certificate or revocation did not verify: proof, content hash, keys, DIDs or identifier."""

class StoreError(Error):
    """The store directory or one of its files failed."""

class NotFoundError(StoreError):
    """The store holds no such identity or certificate."""

class AlreadyExistsError(StoreError):
    """The store already holds an identity of that name."""

class PasswordRequired(Error):
    """The secret key is protected by a password and none was given."""

class InvalidPassword(Error):
    """The password does not open the protected secret key (or the key record was changed)."""

class InvalidArgumentError(Error, ValueError):
    """An argument the operation cannot take, such as an unknown permission name."""

class TimeRangeError(Error, ValueError):
    """An instant outside the years 1 to 9999, which a datetime cannot hold."""

class Identity:
    """An identity of a store: a name and the public key it stands for."""

    @property
    def name(self) -> str:
        """The identity's name."""
    @property
    def did(self) -> str:
        """The identity's did:quorix identifier."""
    @property
    def id(self) -> str:
        """The base32 text of the identifier (52 characters)."""
    @property
    def public_key(self) -> str:
        """The public key as did:key text."""
    @property
    def identity_type(self) -> str:
        """"user", "agent" or "delegated"."""
    @property
    def is_agent(self) -> bool:
        """True for an agent identity."""
    @property
    def usage(self) -> str:
        """What the identity is used for ("personal", "work", ...)."""
    @property
    def email(self) -> Optional[str]:
        """The e-mail address, or None."""
    @property
    def delegated_by(self) -> Optional[str]:
        """The did:quorix identifier of the identity this one was delegated by, or None."""
    @property
    def created_at(self) -> datetime.datetime:
        """When the identity was created (timezone-aware, UTC)."""

class Scope:
    """What a grant allows. Empty servers, projects or views mean any."""

    @property
    def permissions(self) -> list[str]:
        """The permission names held."""
    @property
    def servers(self) -> list[str]:
        """Server URLs (empty: any server)."""
    @property
    def projects(self) -> list[str]:
        """Project glob patterns (empty: any project)."""
    @property
    def views(self) -> list[str]:
        """View glob patterns (empty: any view)."""
    @property
    def workspaces(self) -> list[str]:
        """Workspace names."""
    @property
    def max_changes(self) -> Optional[int]:
        """The most changes allowed, or None."""
    @property
    def description(self) -> Optional[str]:
        """The scope's description, or None."""
    def has_permission(self, permission: str) -> bool:
        """Whether a held permission implies this one (full implies all, admin some)."""
    def allows_server(self, url: str) -> bool:
        """Whether the server is covered (URLs compared normalised)."""
    def allows_project(self, name: str) -> bool:
        """Whether the project matches one of the patterns."""
    def allows_view(self, name: str) -> bool:
        """Whether the view matches one of the patterns."""
    def to_dict(self) -> dict[str, Any]:
        """The scope's JSON object form as a dict."""

class Grant:
    """A verified grant (delegation certificate) and where it is stored."""

    @property
    def id(self) -> str:
        """The stored identifier (base32 of the delegation identifier; the file name in the store)."""
    @property
    def urn(self) -> str:
        """The delegation's URN (urn:quorix:delegation:...)."""
    @property
    def issuer_did(self) -> str:
        """The did:quorix identifier of the issuer (delegator)."""
    @property
    def issuer_name(self) -> str:
        """The issuer's name as written in the certificate."""
    @property
    def issuer_key(self) -> str:
        """The issuer's public key as did:key text."""
    @property
    def delegate_did(self) -> str:
        """The did:quorix identifier of the delegate."""
    @property
    def delegate_name(self) -> str:
        """The delegate's name as written in the certificate."""
    @property
    def software_agent(self) -> Optional[str]:
        """The software agent named by the grant, or None."""
    @property
    def issued(self) -> datetime.datetime:
        """When the grant was issued (timezone-aware, UTC)."""
    @property
    def expires(self) -> Optional[datetime.datetime]:
        """When the grant expires (timezone-aware, UTC), or None."""
    @property
    def scope(self) -> Scope:
        """What the grant allows."""
    @property
    def locally_revoked(self) -> bool:
        """Whether the store held a revocation marker for it when it was read."""
    @property
    def expired(self) -> bool:
        """Whether the expiry lies in the past now."""
    @property
    def usable(self) -> bool:
        """Not revoked as of when the grant was read, not expired now, and its store's feeds (if any) confirmed
        recently enough. A revocation filed after the grant was read is not seen here: Store.check() reads the
        store again."""
    @property
    def superseded(self) -> Optional["Grant"]:
        """For a grant just issued by Store.grant: the issuer's grant to the same delegate that was active until
        then and is superseded by this one, or None."""
    @property
    def document(self) -> dict[str, Any]:
        """The certificate document as a dict."""
    @property
    def storage_text(self) -> str:
        """The text the store keeps for the certificate (indented, key-sorted JSON)."""
    def scope_allows(
        self, permission: str, server: Optional[str] = None, project: Optional[str] = None, view: Optional[str] = None
    ) -> bool:
        """Whether the grant's scope covers the permission and each of server, project and view given.

        A question about the scope alone: a limit not asked about is not checked, and revocation, expiry and
        the issuer are not asked (Store.check() gives the whole answer). False while the store it was read
        from has a feed that is stale (Store.staleness())."""
    def allows(
        self, permission: str, server: Optional[str] = None, project: Optional[str] = None, view: Optional[str] = None
    ) -> bool:
        """Deprecated (a DeprecationWarning): scope_allows() under its earlier name."""

class CheckResult:
    """The answer of Store.check(), as quorix check gives it; true only when allowed."""

    @property
    def allowed(self) -> bool:
        """Whether what was asked is allowed as asked (quorix check's exit 0)."""
    @property
    def reason(self) -> str:
        """"granted by ISSUER" when allowed, else why not."""
    @property
    def grant_id(self) -> Optional[str]:
        """The stored identifier of the grant the answer is about, or None."""
    @property
    def issuer(self) -> Optional[str]:
        """The did:quorix identifier of that grant's issuer, or None."""
    @property
    def unchecked_limits(self) -> dict[str, tuple[str, ...]]:
        """The grant's limits the question did not name ("servers", "projects", "views" to patterns)."""
    @property
    def text(self) -> str:
        """The line quorix check prints ("allowed", "allowed only for ...; no ... was asked", "denied: ...")."""
    def __bool__(self) -> bool: ...

class Revocation:
    """A revocation filed in the store."""

    @property
    def grant_id(self) -> str:
        """The stored identifier of the revoked grant."""
    @property
    def delegation(self) -> str:
        """The URN of the revoked delegation."""
    @property
    def issuer_did(self) -> str:
        """The did:quorix identifier of the revoking issuer."""
    @property
    def revoked_at(self) -> datetime.datetime:
        """When it was revoked (timezone-aware, UTC)."""
    @property
    def reason(self) -> Optional[str]:
        """The reason given, or None."""
    @property
    def document(self) -> dict[str, Any]:
        """The signed revocation document as a dict."""
    @property
    def pending(self) -> bool:
        """Whether it waits for the certificate it revokes (imported before it)."""

class Store:
    """A quorix store directory: identities, secret keys, certificates, revocations."""

    def __init__(self, path: Union[str, os.PathLike[str]], *, create: bool = False) -> None:
        """Opens the store at path (a directory holding config.toml); with create=True a missing or
        empty directory becomes a new store."""
    @staticmethod
    def default() -> "Store":
        """Opens the store the quorix command uses without --store."""
    @staticmethod
    def default_path() -> str:
        """The directory Store.default() opens, without opening it."""
    @property
    def path(self) -> str:
        """The store directory."""
    def identity(self, name: str) -> Identity:
        """The identity of that name. NotFoundError when there is none."""
    def identities(self) -> list[Identity]:
        """Every identity of the store, sorted by name."""
    def create_identity(
        self,
        name: str,
        agent: bool = False,
        password: _Password = None,
        email: Optional[str] = None,
        delegated_by: Optional[_Who] = None,
        usage: Optional[str] = None,
        *,
        allow_confusable: bool = False,
    ) -> Identity:
        """Creates an identity with a fresh key pair and saves it with its secret key."""
    def grants(self, delegate: _Who) -> list[Grant]:
        """Every verified grant addressed to the delegate, newest first."""
    def active_grant(self, delegate: _Who, issuer: Union[Identity, str, None] = None) -> Optional[Grant]:
        """The delegate's active grant (with issuer, the newest usable one that issuer signed), or None."""
    def check(
        self,
        delegate: _Who,
        permission: str,
        project: Optional[str] = None,
        view: Optional[str] = None,
        server: Optional[str] = None,
        issuer: Union[Identity, str, None] = None,
    ) -> CheckResult:
        """May the delegate do this now? quorix check's answer, read from the store at this call (in a store
        with trusted issuers, from their grants only).

        allowed only when what was asked is allowed as asked; a grant whose limits the question does not
        name answers allowed=False with them in unchecked_limits."""
    def grant(
        self,
        issuer: _Who,
        delegate: _Who,
        permissions: _Texts = None,
        servers: _Texts = None,
        projects: _Texts = None,
        views: _Texts = None,
        expires_in: Union[datetime.timedelta, int, float, None] = None,
        password: _Password = None,
        software_agent: Optional[str] = None,
        *,
        no_expiry: bool = False,
    ) -> Grant:
        """Issues, signs and stores a grant from issuer to delegate, never replacing a stored one.

        Without expires_in it expires 24 hours after it is issued; no_expiry=True makes it never expire."""
    def revoke(
        self, issuer: _Who, grant_id: Union[Grant, str], reason: Optional[str] = None, password: _Password = None
    ) -> Revocation:
        """Revokes a stored grant issued by issuer; a grant revoked already keeps (and returns) its first revocation."""
    def import_certificate(self, document: _Bytes, *, untrusted: bool = False) -> Grant:
        """Admits and verifies a certificate and saves it under its identifier, never replacing a different one."""
    def import_document(self, document: _Bytes, *, untrusted: bool = False) -> Union[Grant, Revocation]:
        """Imports a certificate or a revocation (verified against its delegator) and returns what was stored."""
    def prune(
        self, expired_for: Union[datetime.timedelta, int, float, None] = None, dry_run: bool = False
    ) -> list[dict[str, Any]]:
        """Removes certificates that expired more than expired_for (default 30 days) ago, with their markers."""
    def staleness(self) -> Optional[str]:
        """Why this store honours no grant now (a feed not confirmed within its max staleness), or None."""
    def feed_sync(self, name: Optional[str] = None) -> list[dict[str, Any]]:
        """One complete catch-up of the named feed, or of every feed, each document verified before it is written."""
    def publish(
        self,
        grant: Union[Grant, str],
        *,
        revocation: bool = False,
        password: _Password = None,
    ) -> list[dict[str, Any]]:
        """Publishes a stored grant's certificate (or its revocation) to every feed of the store: chained with the issuer's key when it opens."""
    def add_feed(
        self,
        name: str,
        url: str,
        *,
        max_staleness: Union[datetime.timedelta, int, float, None] = None,
        publish_only: bool = False,
    ) -> None:
        """Records a feed; publish_only=True: only published to from here, never read, no freshness bound."""
    def feed_status(self, name: Optional[str] = None) -> dict[str, Any]:
        """Per feed: cursor, last confirmation, staleness, whether it is chained, per trusted issuer its
        chain (applied head, newest checkpoint, why broken or stale) and the documents waiting in the outbox."""

def verify(document: _Bytes, issuer: Union[Identity, str, None] = None, store: Optional[Store] = None) -> Grant:
    """Admits and verifies a certificate, self-contained or against an issuer."""

def admit(document: _Bytes) -> Any:
    """Admits bytes under the strict JSON rules and returns the value."""

def canonicalize(document: _Bytes) -> bytes:
    """The RFC 8785 canonical text (UTF-8 bytes) of admitted bytes."""

def content_hash(document: _Bytes) -> str:
    """"blake3:" and the hash of the canonical text of admitted bytes."""

_Headers = Union[Mapping[str, str], Iterable[tuple[str, str]], None]

def sign_request(
    method: str,
    url: str,
    headers: _Headers = None,
    body: Optional[_Bytes] = None,
    *,
    store: Store,
    delegate: _Who,
    grant: Optional[Grant] = None,
    password: _Password = None,
    valid_for: Union[datetime.timedelta, int, float] = 60,
) -> dict[str, str]:
    """The header fields that present the grant with this request (RFC 9421, ed25519), in order."""

class RequestVerdict(TypedDict):
    allowed: bool
    status: int
    reason: str
    grant_id: Optional[str]
    delegate: Optional[str]
    issuer: Optional[str]

def verify_request(
    method: str,
    url: str,
    headers: _Headers = None,
    body: Optional[_Bytes] = None,
    *,
    trusted_issuers: Iterable[Union[Identity, str]],
    permission: str,
    project: Optional[str] = None,
    view: Optional[str] = None,
    require: Iterable[str] = (),
    store: Optional[Store] = None,
    replay_cache: Union[str, os.PathLike[str], None] = None,
    clock_skew: Union[datetime.timedelta, int, float] = 30,
) -> RequestVerdict:
    """Verifies a signed request and the grant it carries: 200, 401 or 403 with one reason."""
