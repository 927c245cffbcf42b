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
from unitstate import (REFUSED, STATE_FILES, TAR_LIST, UNIT_ID, assert_installed, package_request,
                       publish, raw_requests, rsa_key, server_public_pem, set_state_file,
                       state_files, targets, tmp_entries, version_request)



# ---- expected requests ------------------------------------------------------

def enrollment_request(key_text, mac=DEFAULT_MAC_TEXT):
    return (f"GET /activate?mac={mac} HTTP/1.1\r\nHost: {COLLECTOR}\r\n"
            f"X-Unit-PublicKey: {key_text}\r\n\r\n").encode()


def confirmation_request(unit_id=UNIT_ID, mac=DEFAULT_MAC_TEXT):
    return (f"GET /activate?confirm&mac={mac} HTTP/1.1\r\nHost: {COLLECTOR}\r\n"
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


# What the client makes of each reply is enrollment_reply_test.cpp's table;
# here, that the run acts on it: what it keeps, what it says, what it sends.
ENROLLMENT_REPLIES = [
    # A proxy in front rewrote the reason phrase and wrote the names in lower case.
    pytest.param(lambda: reply("HTTP/1.1 200 OK", f"x-unit-id: {UNIT_ID}",
                               key_line(foreign_clear(), "x-zor-publickey: "), "content-length: 0"),
                 UNIT_ID, None, id="proxied-phrase-and-names"),
    pytest.param(lambda: reply("HTTP/1.1 400 Bad Request", "Content-Length: 0"), None,
                 b"Enrollment refused by collector.test: HTTP/1.1 400 Bad Request\n",
                 id="refused-by-a-proxy"),
    pytest.param(lambda: reply("HTTP/1.1 200 Activating", f"X-Unit-ID: {UNIT_ID}",
                               key_line(foreign_clear()))[:-2], None,
                 b"Unusable enrollment reply from collector.test: cut short\n", id="cut-short"),
]


@pytest.mark.parametrize("make_reply, kept_id, message", ENROLLMENT_REPLIES)
def test_enrollment_reply(sandbox, server, make_reply, kept_id, message):
    # An identifier from an earlier enrollment stays unless a new one is accepted.
    sandbox.write("/tmp/tolvenra/unitid", "OLD1")
    fault = {"path": "/activate", "nth": 1, "raw_b64": base64.b64encode(make_reply()).decode()}
    server.set_config({"faults": [fault]})
    data = publish(server, "1.0")
    result = sandbox.run_client([COLLECTOR_URL, "-a"])

    if kept_id is None:
        assert (result.returncode, result.stdout, result.stderr) == (1, b"", message), result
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
    assert stored.public_numbers() == foreign_server_numbers()
    assert state_files(sandbox) == STATE_FILES
    assert_installed(sandbox, data, b"1.0\n", b"1.0\n")


@pytest.mark.parametrize("fault, message", [
    ({"status": "HTTP/1.1 403 Forbidden"},
     b"Enrollment confirmation refused by collector.test: HTTP/1.1 403 Forbidden\n"),
    ({"close": True}, b"Enrollment confirmation refused by collector.test: no reply\n"),
    ({"raw_b64": base64.b64encode(b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab").decode()},
     b"Unusable confirmation reply from collector.test: cut short\n"),
], ids=["403", "no-reply", "cut-short"])
def test_refused_confirmation(sandbox, server, fault, message):
    sandbox.write("/tmp/tolvenra/unitid", "OLD1")
    server.set_config({"faults": [{"path": "/activate", "nth": 2, **fault}]})
    publish(server, "1.0")
    result = sandbox.run_client([COLLECTOR_URL, "-a"])
    assert (result.returncode, result.stdout, result.stderr) == (1, b"", message), result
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
    ({"zorpublickey": b"xx"}, 0, UPDATE_TARGETS),  # 2 bytes: enrolled; `a` uses no server key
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
