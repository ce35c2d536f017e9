"""Module functions over documents: verify, admit, canonicalize, content_hash."""

import pytest

import quorix


@pytest.fixture
def grant(store, people):
    return store.grant("alice", "build-bot", permissions=["push"], projects=["acme/*"])


def test_verify_self_contained_and_against_issuers(store, people, grant):
    text = grant.storage_text
    for issuer in (None, people["alice"], people["alice"].public_key, people["alice"].did):
        verified = quorix.verify(text.encode(), issuer=issuer, store=store)
        assert verified.id == grant.id
        assert verified.document == grant.document
        assert verified.locally_revoked is False
    assert quorix.verify(bytearray(text.encode())).id == grant.id
    assert quorix.verify(memoryview(text.encode())).id == grant.id


def test_verify_by_did_quorix_uses_the_default_store_without_creating_one(tmp_path, monkeypatch, store_dir,
                                                                           people, grant):
    monkeypatch.setenv("QUORIX_STORE", str(store_dir))
    assert quorix.verify(grant.storage_text, issuer=people["alice"].did).id == grant.id
    missing = tmp_path / "missing"
    monkeypatch.setenv("QUORIX_STORE", str(missing))
    with pytest.raises(quorix.NotFoundError) as raised:
        quorix.verify(grant.storage_text, issuer=people["alice"].did)
    assert "no store at" in str(raised.value)
    assert not missing.exists()


@pytest.mark.parametrize("who", ["carol", "bot"])
def test_verify_against_another_issuer_fails(store, people, grant, who):
    other = people[who]
    for issuer in (other, other.public_key, other.did):
        with pytest.raises(quorix.VerificationError):
            quorix.verify(grant.storage_text, issuer=issuer, store=store)


@pytest.mark.parametrize(
    "issuer, error",
    [
        ("did:key:z6Mknotakey", quorix.InvalidArgumentError),
        ("did:quorix:AAAA", quorix.InvalidArgumentError),
        ("did:quorix:" + "A" * 52, quorix.NotFoundError),
        ("alice", quorix.InvalidArgumentError),
    ],
)
def test_verify_refuses_unusable_issuers(store, people, grant, issuer, error):
    with pytest.raises(error):
        quorix.verify(grant.storage_text, issuer=issuer, store=store)
    with pytest.raises(TypeError):
        quorix.verify(grant.storage_text, issuer=12)


@pytest.mark.parametrize(
    "document, error, text",
    [
        (b"", quorix.AdmissionError, "Syntax"),
        (b"\xff", quorix.AdmissionError, "Syntax"),
        (b'{"a": 1} x', quorix.AdmissionError, "TrailingContent"),
        (b'{"a": 1, "a": 2}', quorix.AdmissionError, 'DuplicateMember { name: "a"'),
        (b'{"n": 1.5}', quorix.AdmissionError, "NonIntegerNumber"),
        (b'{"n": 9007199254740992}', quorix.AdmissionError, "UnsafeInteger"),
        (b"[" * 200 + b"]" * 200, quorix.AdmissionError, "TooDeep"),
        (b'{"a": 1}', quorix.VerificationError, ""),
    ],
)
def test_verify_reports_admission_and_verification_faults(document, error, text):
    with pytest.raises(error) as raised:
        quorix.verify(document)
    assert text in str(raised.value)


def test_tampered_document_fails_verification(grant):
    with pytest.raises(quorix.VerificationError):
        quorix.verify(grant.storage_text.replace('"push"', '"full"'))


@pytest.mark.parametrize(
    "document, value, canonical",
    [
        (b'{"b": 2, "a": [true, false, null, "x"]}', {"a": [True, False, None, "x"], "b": 2},
         b'{"a":[true,false,null,"x"],"b":2}'),
        ('{"\u00e9": "\u20ac", "\\u0001": -5}'.encode(), {"\u00e9": "\u20ac", "\u0001": -5},
         '{"\\u0001":-5,"\u00e9":"\u20ac"}'.encode()),
        (b"[]", [], b"[]"),
        (b'"text"', "text", b'"text"'),
        (b"9007199254740991", 9007199254740991, b"9007199254740991"),
    ],
)
def test_admit_and_canonicalize(document, value, canonical):
    assert quorix.admit(document) == value
    assert quorix.canonicalize(document) == canonical
    assert quorix.canonicalize(document.decode()) == canonical
    digest = quorix.content_hash(document)
    assert digest.startswith("blake3:") and len(digest) == 71
    assert digest == quorix.content_hash(canonical)


@pytest.mark.parametrize("function", [quorix.admit, quorix.canonicalize, quorix.content_hash])
@pytest.mark.parametrize("document", [b"\xff\xfe", b'{"a":', b'"\xed\xa0\x80"', b"\x00"])
def test_ill_formed_input_is_an_admission_error(function, document):
    with pytest.raises(quorix.AdmissionError):
        function(document)


@pytest.mark.parametrize("function", [quorix.admit, quorix.canonicalize, quorix.content_hash, quorix.verify])
def test_non_bytes_input_is_a_type_error(function):
    with pytest.raises(TypeError):
        function(12)


def test_document_dict_matches_admitted_text(grant):
    assert quorix.admit(grant.storage_text) == grant.document
    assert grant.document["proof"]["cryptosuite"] == "eddsa-jcs-2022"
    assert grant.document["contentHash"].startswith("blake3:")
