"""Arguments of the extension: a grant's default expiry follows the
command's."""

import datetime

import pytest

import quorix


def test_a_grant_expires_after_a_day_unless_told_otherwise(store, people):
    day = store.grant("alice", "build-bot")
    assert day.expires - day.issued == datetime.timedelta(hours=24)
    never = store.grant("build-bot", "alice", no_expiry=True)
    assert never.expires is None
    hour = store.grant("carol", "build-bot", expires_in=3600, password="s3cret")
    assert hour.expires - hour.issued == datetime.timedelta(hours=1)
    with pytest.raises(quorix.InvalidArgumentError) as raised:
        store.grant("alice", "build-bot", expires_in=3600, no_expiry=True)
    assert "exclude each other" in str(raised.value)
