"""Enrollment end to end: the `a` command on a fresh unit (the exact bytes of
its requests, the key and state files it leaves, the package it installs),
replies that refuse or are malformed, units that are already enrolled or
whose state files are damaged, and a unit without eth0.

The update half of `a` (version reply, download, installation) is exercised
together with `v` in test_update.py."""

import base64
import os

import pytest
from cryptography.hazmat.primitives import serialization

from conftest import COLLECTOR, COLLECTOR_URL, start_collector
from sandbox import DEFAULT_MAC_TEXT
from unitstate import (STATE_FILES, state_files, TAR_LIST, UNIT_ID, assert_installed, package_request,
                       publish, raw_requests, rsa_key, server_public_pem, set_state_file,
                       targets, tmp_entries, version_request)

REFUSED = b"Error establishing connection\n"


# ---- expected requests ------------------------------------------------------

def enrollment_request(key_text, mac=DEFAULT_MAC_TEXT):
    return (f"GET /activate?mac={mac} HTTP/1.1 \r\nHost: {COLLECTOR}\r\n"
            f"X-Unit-PublicKey: {key_text}\r\n\r\n").encode()


def confirmation_request(unit_id=UNIT_ID, mac=DEFAULT_MAC_TEXT):
    return (f"GET /activate?confirm&mac={mac} HTTP/1.1 \r\nHost: {COLLECTOR}\r\n"
            f"X-Unit-ID: {unit_id}\r\n\r\n").encode()


# ---- keys -------------------------------------------------------------------

def key_text(numbers):
    """The protocol's key text of an RSA public key's numbers."""
    return base64.b64encode(f"{numbers.n}.{numbers.e}".encode()).decode()


def foreign_server_numbers():
    """Public numbers of a key the tests hand out as a server key of their own."""
    return rsa_key("server").public_key().public_numbers()


def unit_public_key(box):
    return serialization.load_pem_public_key(box.read("/tmp/tolvenra/unitpublickey"))


# ---- a fresh unit -----------------------------------------------------------

def test_activation_of_a_fresh_unit(sandbox, server):
    data = publish(server, "1.0")
    before = tmp_entries(sandbox)
    result = sandbox.run_client([COLLECTOR_URL, "-a"])
    assert (result.returncode, result.stdout, result.stderr) == (0, TAR_LIST, b""), result

    # The unit key: 1024 bits, exponent 65537, both halves on disk.
    public = unit_public_key(sandbox)
    numbers = public.public_numbers()
    assert (public.key_size, numbers.e) == (1024, 65537)
    private_pem = sandbox.read("/tmp/tolvenra/unitprivatekey")
    assert private_pem.startswith(b"-----BEGIN RSA PRIVATE KEY-----\n")
    private = serialization.load_pem_private_key(private_pem, None)
    assert private.public_key().public_numbers() == numbers
    public_pem = sandbox.read("/tmp/tolvenra/unitpublickey")
    assert public_pem.startswith(b"-----BEGIN RSA PUBLIC KEY-----\n")
    assert os.stat(sandbox.path("/tmp/tolvenra/unitprivatekey")).st_mode & 0o777 == 0o600

    # Exactly four requests, byte for byte.
    assert raw_requests(server) == [
        enrollment_request(key_text(numbers)),
        confirmation_request(),
        version_request(""),
        package_request(),
    ]
    # The server learnt the key the unit keeps.
    assert (server.state / "units" / f"{UNIT_ID}.pem").read_bytes() == \
        sandbox.read("/tmp/tolvenra/unitpublickey")

    # Identifier and server key as the server gave them; nothing else left behind.
    assert sandbox.read("/tmp/tolvenra/unitid") == UNIT_ID.encode()
    assert sandbox.read("/tmp/tolvenra/zorpublickey") == server_public_pem(server)
    assert state_files(sandbox) == STATE_FILES
    assert_installed(sandbox, data, b"1.0\n", b"1.0\n")
    assert tmp_entries(sandbox) - before == {"kelvoz", "schedulerconfig", "tolvenra"}


def test_unit_without_eth0_sends_an_empty_mac(make_sandbox, pki):
    box = make_sandbox(eth0=False)
    server = start_collector(box, *pki.issue(COLLECTOR))
    data = publish(server, "1.0")
    result = box.run_client([COLLECTOR_URL, "-a"])
    assert (result.returncode, result.stdout, result.stderr) == (0, TAR_LIST, b""), result
    numbers = unit_public_key(box).public_numbers()
    assert raw_requests(server) == [
        enrollment_request(key_text(numbers), mac=""),
        confirmation_request("U", mac=""),
        version_request("", "U"),
        package_request(unit_id="U"),
    ]
    assert_installed(box, data, b"1.0\n", b"1.0\n")


def test_no_connection_creates_no_state(sandbox):
    result = sandbox.run_client([COLLECTOR_URL, "-a"])
    assert (result.returncode, result.stdout, result.stderr) == (1, b"", REFUSED), result
    assert state_files(sandbox) == []


# ---- enrollment replies -----------------------------------------------------

def reply(*lines):
    """A reply head from its lines (str or bytes)."""
    return b"".join((line.encode() if isinstance(line, str) else line) + b"\r\n"
                    for line in lines) + b"\r\n"


def key_line(clear, name="X-ZOR-PublicKey: "):
    """A server key header carrying the Base64 of the given clear key text."""
    return name.encode() + base64.b64encode(clear.encode())


def foreign_clear():
    numbers = foreign_server_numbers()
    return f"{numbers.n}.{numbers.e}"


def padded_clear(encoded_length):
    """The foreign key's clear text with leading zeros on the modulus, so that
    its Base64 form has exactly encoded_length characters."""
    clear = foreign_clear()
    clear = "0" * (encoded_length // 4 * 3 - len(clear)) + clear
    assert len(base64.b64encode(clear.encode())) == encoded_length
    return clear


STATUS = "HTTP/1.1 200 Activating"
REFUSED_BY_SERVER = b"Enrollment refused by the server\n"


def unusable(why):
    return b"Unusable enrollment reply: %s\n" % why.encode()


ID_LINE = f"X-Unit-ID: {UNIT_ID}"

# (reply builder, config, identifier kept, server key numbers (n, e) kept as a
# function of the foreign key's numbers) or, for a refused reply, (..., None,
# the message). Key texts that are not numbers are rsa_key_test.cpp's, header
# value limits are http_reply_test.cpp's.
ENROLLMENT_REPLIES = [
    pytest.param(lambda: reply(STATUS, ID_LINE, key_line(foreign_clear()), "Content-Length: 0"),
                 {}, UNIT_ID, lambda k: (k.n, k.e), id="well-formed"),
    pytest.param(lambda: b"HTTP/1.1 200 Activating\r\n" + key_line(foreign_clear())
                 + b"\n" + ID_LINE.encode() + b"\r\n\r\n",
                 {}, UNIT_ID, lambda k: (k.n, k.e), id="key-line-first-ended-by-lf"),
    # The identifier is cut at its first character that is not a letter or digit.
    pytest.param(lambda: reply(STATUS, "X-Unit-ID: AB12-CD", key_line(foreign_clear())),
                 {"unit_id": "AB12-CD"}, "AB12", lambda k: (k.n, k.e), id="identifier-cut"),
    pytest.param(lambda: reply(STATUS, ID_LINE, key_line(foreign_clear() + ".12345")),
                 {}, UNIT_ID, lambda k: (k.n, k.e), id="second-dot-ignored"),
    pytest.param(lambda: reply(STATUS, ID_LINE, key_line(f"{foreign_server_numbers().n}.3")),
                 {}, UNIT_ID, lambda k: (k.n, 3), id="exponent-3"),
    # Values are at most 1023 characters; the key line's value includes its CR.
    pytest.param(lambda: reply(STATUS, ID_LINE, key_line(padded_clear(1020))),
                 {}, UNIT_ID, lambda k: (k.n, k.e), id="key-value-1021-characters"),
    pytest.param(lambda: reply(STATUS, ID_LINE, key_line(padded_clear(1024))),
                 {}, None, unusable("no server key"), id="key-value-1025-characters"),
    pytest.param(lambda: reply(STATUS, key_line(foreign_clear()), "Content-Length: 0"),
                 {}, None, unusable("no identifier"), id="no-identifier"),
    pytest.param(lambda: reply(STATUS, ID_LINE, "Content-Length: 0"),
                 {}, None, unusable("no server key"), id="no-server-key"),
    pytest.param(lambda: reply(STATUS, ID_LINE, key_line(str(foreign_server_numbers().n))),
                 {}, None, unusable("server key unusable"), id="key-without-dot"),
    pytest.param(lambda: reply("HTTP/1.1 200 Activated", ID_LINE, key_line(foreign_clear())),
                 {}, None, REFUSED_BY_SERVER, id="status-activated"),
    pytest.param(lambda: reply("HTTP/1.1 403 Forbidden", ID_LINE, key_line(foreign_clear())),
                 {}, None, REFUSED_BY_SERVER, id="status-403"),
    pytest.param(lambda: b"", {}, None, REFUSED_BY_SERVER, id="empty-reply"),
    # Cut before the blank line that ends the header block.
    pytest.param(lambda: reply(STATUS, ID_LINE, key_line(foreign_clear()))[:-2],
                 {}, None, unusable("incomplete header block"), id="header-block-unended"),
    # Server keys: RSA of at least 1024 bits, odd exponent of at least 3.
    # (Made by hand: key libraries no longer make keys that small.)
    pytest.param(lambda: reply(STATUS, ID_LINE,
                               key_line(f"{foreign_server_numbers().n >> 512 | 1}.65537")),
                 {}, None, unusable("server key unusable"), id="server-key-512-bits"),
    pytest.param(lambda: reply(STATUS, ID_LINE, key_line(f"{foreign_server_numbers().n}.65536")),
                 {}, None, unusable("server key unusable"), id="exponent-even"),
    pytest.param(lambda: reply(STATUS, ID_LINE, key_line(f"{foreign_server_numbers().n}.1")),
                 {}, None, unusable("server key unusable"), id="exponent-1"),
]


@pytest.mark.parametrize("make_reply, config, kept_id, kept_key", ENROLLMENT_REPLIES)
def test_enrollment_reply(sandbox, server, make_reply, config, kept_id, kept_key):
    # An identifier from an earlier enrollment stays unless a new one is accepted.
    sandbox.write("/tmp/tolvenra/unitid", "OLD1")
    fault = {"path": "/activate", "nth": 1, "raw_b64": base64.b64encode(make_reply()).decode()}
    server.set_config({**config, "faults": [fault]})
    data = publish(server, "1.0")
    result = sandbox.run_client([COLLECTOR_URL, "-a"])

    if kept_id is None:
        assert (result.returncode, result.stdout, result.stderr) == (1, b"", kept_key), result
        assert targets(server) == [f"/activate?mac={DEFAULT_MAC_TEXT}"]
        assert state_files(sandbox) == ["unitid"]  # key files removed
        assert sandbox.read("/tmp/tolvenra/unitid") == b"OLD1"
        assert not sandbox.exists("/tmp/kelvoz")
        return
    assert (result.returncode, result.stdout, result.stderr) == (0, TAR_LIST, b""), result
    assert raw_requests(server)[1:] == [
        confirmation_request(kept_id), version_request("", kept_id),
        package_request(unit_id=kept_id)]
    assert sandbox.read("/tmp/tolvenra/unitid") == kept_id.encode()
    stored = serialization.load_pem_public_key(sandbox.read("/tmp/tolvenra/zorpublickey"))
    numbers = stored.public_numbers()
    assert (numbers.n, numbers.e) == kept_key(foreign_server_numbers())
    assert state_files(sandbox) == STATE_FILES
    assert_installed(sandbox, data, b"1.0\n", b"1.0\n")


@pytest.mark.parametrize("fault", [
    {"status": "HTTP/1.1 403 Forbidden"},
    {"status": "HTTP/1.1 200 Activating"},      # confirmation needs "Activated"
    {"raw_b64": base64.b64encode(b"HTTP/1.0 200 Activated\r\n\r\n").decode()},
    {"close": True},                            # no reply at all
], ids=["403", "activating", "http-1.0", "no-reply"])
def test_refused_confirmation(sandbox, server, fault):
    sandbox.write("/tmp/tolvenra/unitid", "OLD1")
    server.set_config({"faults": [{"path": "/activate", "nth": 2, **fault}]})
    publish(server, "1.0")
    result = sandbox.run_client([COLLECTOR_URL, "-a"])
    assert (result.returncode, result.stdout, result.stderr) == \
        (1, b"", b"Enrollment confirmation refused by the server\n"), result
    assert raw_requests(server)[1:] == [confirmation_request()]
    # Key files removed; the identifier of the refused enrollment stays.
    assert state_files(sandbox) == ["unitid"]
    assert sandbox.read("/tmp/tolvenra/unitid") == UNIT_ID.encode()
    assert not sandbox.exists("/tmp/kelvoz")


# ---- damaged state of an enrolled unit --------------------------------------

ENROLLMENT_TARGETS = [f"/activate?mac={DEFAULT_MAC_TEXT}",
                      f"/activate?confirm&mac={DEFAULT_MAC_TEXT}"]
UPDATE_TARGETS = ["/version?current=", "/packages/package.tar.gz"]


@pytest.mark.parametrize("damage, status, sent", [
    ({}, 0, UPDATE_TARGETS),                      # intact: no enrollment request
    ({"unitid": None}, 1, []),
    ({"unitprivatekey": None}, 1, []),
    ({"unitprivatekey": b"garbage\n"}, 1, []),
    ({"zorpublickey": b"xx"}, 1, []),             # 2 bytes: enrolled, but no key to load
    ({"zorpublickey": b"x"}, 0, ENROLLMENT_TARGETS + UPDATE_TARGETS),  # 1 byte: not enrolled
    ({"zorpublickey": None}, 0, ENROLLMENT_TARGETS + UPDATE_TARGETS),
], ids=["intact", "no-unitid", "no-private-key", "private-key-garbage", "server-key-2-bytes",
        "server-key-1-byte", "no-server-key"])
def test_activation_on_a_unit_with_damaged_state(sandbox, server, damage, status, sent):
    publish(server, "1.0")
    first = sandbox.run_client([COLLECTOR_URL, "-a"])
    assert first.returncode == 0, first
    for name, content in damage.items():
        set_state_file(sandbox, name, content)
    seen = len(server.requests())

    result = sandbox.run_client([COLLECTOR_URL, "-a"])
    assert (result.returncode, result.stderr) == \
        (status, b"" if status == 0 else b"Unable to load keys and/or unit id\n"), result
    assert result.stdout == (TAR_LIST if status == 0 else b""), result
    assert targets(server)[seen:] == sent
