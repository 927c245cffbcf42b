"""Self-check of the reference server: every endpoint, fault and TLS mode.

Run with: /usr/bin/python3 -m pytest -q tests/server
The server checks the client, so it is itself checked here against a small
independent TLS client that builds requests the way the protocol does.
"""

import base64
import datetime
import gzip
import hashlib
import io
import json
import os
import socket
import ssl
import subprocess
import sys
import tarfile
import time
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.x509.oid import NameOID

SERVER = Path(__file__).resolve().parents[2] / "lab" / "refserver.py"
PKCS1 = padding.PKCS1v15()
MAC = "0011223344AA"


# ------------------------------------------------------------- fixtures --

def make_cert(subject, issuer_key, key, issuer=None, ca=False):
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject)])
    now = datetime.datetime.now(datetime.timezone.utc)
    return (x509.CertificateBuilder()
            .subject_name(name).issuer_name(issuer or name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=ca, path_length=None), True)
            .sign(issuer_key, hashes.SHA256()))


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    folder = tmp_path_factory.mktemp("pki")
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = make_cert("test-ca", ca_key, ca_key, ca=True)
    key = ec.generate_private_key(ec.SECP256R1())
    cert = make_cert("collect.test", ca_key, key, issuer=ca.subject)
    pem = serialization.Encoding.PEM
    (folder / "ca.pem").write_bytes(ca.public_bytes(pem))
    (folder / "server.pem").write_bytes(cert.public_bytes(pem))
    (folder / "server.key").write_bytes(key.private_bytes(
        pem, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    return folder


class RefServer:
    def __init__(self, pki, state, *extra):
        self.state = state
        self.proc = subprocess.Popen(
            [sys.executable, str(SERVER), "serve", "--listen", "127.0.0.1:0",
             "--cert", str(pki / "server.pem"), "--key", str(pki / "server.key"),
             "--state", str(state), *extra],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("READY "), line
        self.port = int(line.split()[1])
        self.client = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.client.load_verify_locations(pki / "ca.pem")
        self.client.check_hostname = False      # the unit sends no SNI
        # Tell a close notification from a bare end of the TCP stream.
        self.client.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)

    def config(self, **values):
        (self.state / "config.json").write_text(json.dumps(values))

    def exchange(self, head, body=None, session=None):
        """One request per connection, head and body in two writes."""
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        tls = self.client.wrap_socket(raw, session=session,
                                      suppress_ragged_eofs=False)
        tls.sendall(head.encode("latin-1"))
        if body:
            tls.sendall(body)
        reply, clean = b"", True
        try:
            while chunk := tls.recv(65536):
                reply += chunk
        except ssl.SSLError as error:
            if error.reason != "UNEXPECTED_EOF_WHILE_READING":
                raise
            clean = False
        result = Result(reply, tls.session, tls.session_reused, clean)
        tls.close()
        return result

    def records(self):
        path = self.state / "requests.jsonl"
        return [json.loads(line) for line in path.read_text().splitlines()]

    def received(self, kind):
        path = self.state / "received" / f"{kind}.bin"
        return path.read_bytes() if path.exists() else b""

    def server_key(self):
        pem = (self.state / "server_private.pem").read_bytes()
        assert pem.startswith(b"-----BEGIN RSA PRIVATE KEY-----")
        return serialization.load_pem_private_key(pem, None)


class Result:
    def __init__(self, reply, session, reused, clean):
        self.reply, self.session, self.reused, self.clean = reply, session, reused, clean
        self.head, _, self.body = reply.partition(b"\r\n\r\n")

    def status(self):
        return self.head.split(b"\r\n")[0].decode()


@pytest.fixture
def server(pki, tmp_path):
    instance = RefServer(pki, tmp_path / "state")
    yield instance
    instance.stop()


@pytest.fixture
def unit(server):
    """An enrolled unit: (id, private key)."""
    key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    reply = server.exchange(enroll_head(key))
    unit_id = header(reply, "X-Unit-ID")
    return unit_id, key


# -------------------------------------------------------------- helpers --

def key_text(public_key):
    numbers = public_key.public_numbers()
    return base64.b64encode(f"{numbers.n}.{numbers.e}".encode()).decode()


def enroll_head(key, mac=MAC, text=None):
    return (f"GET /activate?mac={mac} HTTP/1.1 \r\nHost: collect.test\r\n"
            f"X-Unit-PublicKey: {text or key_text(key.public_key())}\r\n\r\n")


def simple_head(target, unit_id, extra=""):
    return (f"GET {target} HTTP/1.1 \r\nHost: collect.test\r\n{extra}"
            f"X-Unit-ID: {unit_id}\r\n\r\n")


def package_head(target, unit_id):
    return simple_head(target, unit_id, "X-Encryption-Desired: false\r\n")


def header(result, name):
    for line in result.head.split(b"\r\n")[1:]:
        key, _, value = line.decode().partition(": ")
        if key == name:
            return value
    return None


def digest(data):
    return base64.b64encode(hashlib.sha1(data).digest()).decode()


def encrypt_upload(server_key, clear):
    public = server_key.public_key()
    piece = public.key_size // 8 - 12
    return b"".join(public.encrypt(clear[i:i + piece], PKCS1)
                    for i in range(0, len(clear), piece))


def upload_head(kind, unit_id, length, encrypted, hash_text=None):
    lines = [f"POST /{kind} HTTP/1.1 ", "Host: collect.test"]
    if hash_text:
        lines.append(f"X-Request-Hash: {hash_text}")
    lines += [f"X-Encrypted: {'true' if encrypted else 'false'}",
              f"X-Unit-ID: {unit_id}", f"Content-Length: {length}"]
    return "\r\n".join(lines) + "\r\n\r\n"


def decrypt_blocks(key, data):
    size = key.key_size // 8
    return b"".join(key.decrypt(data[i:i + size], PKCS1)
                    for i in range(0, len(data) - len(data) % size, size))


# ---------------------------------------------------------------- tests --

def test_enrollment_and_confirmation(server):
    key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    reply = server.exchange(enroll_head(key))
    assert reply.status() == "HTTP/1.1 200 Activating"
    assert header(reply, "X-Unit-ID") == "U" + MAC
    zor = base64.b64decode(header(reply, "X-ZOR-PublicKey"))
    numbers = server.server_key().public_key().public_numbers()
    assert zor == f"{numbers.n}.{numbers.e}".encode()
    stored = (server.state / "units" / f"U{MAC}.pem").read_bytes()
    assert stored.startswith(b"-----BEGIN RSA PUBLIC KEY-----")
    assert serialization.load_pem_public_key(stored).public_numbers() == \
        key.public_key().public_numbers()

    confirm = f"GET /activate?confirm&mac={MAC} HTTP/1.1 \r\nHost: collect.test\r\n"
    assert server.exchange(confirm + f"X-Unit-ID: U{MAC}\r\n\r\n").status() == \
        "HTTP/1.1 200 Activated"
    assert server.exchange(confirm + "X-Unit-ID: nobody\r\n\r\n").status().startswith(
        "HTTP/1.1 404")
    assert server.exchange(enroll_head(key, text="bm90IGEga2V5")).status() == \
        "HTTP/1.1 400 Bad Request"

    server.config(unit_id="AB12-CD")
    assert header(server.exchange(enroll_head(key)), "X-Unit-ID") == "AB12-CD"
    # The unit keeps "AB12" of that identifier and must still be known.
    assert server.exchange(confirm + "X-Unit-ID: AB12\r\n\r\n").status() == \
        "HTTP/1.1 200 Activated"

    first = server.records()[0]
    assert base64.b64decode(first["raw_b64"]).decode() == enroll_head(key)
    assert first["method"] == "GET" and first["target"] == f"/activate?mac={MAC}"
    assert first["headers"]["Host"] == "collect.test"


def test_version_reply(server, unit):
    unit_id, key = unit
    reply = server.exchange(simple_head("/version?current=1.10", unit_id))
    assert reply.status() == "HTTP/1.1 200 OK"
    assert header(reply, "Content-Length") == "128" and len(reply.body) == 128
    assert key.decrypt(reply.body, PKCS1).decode() == \
        f"1.0\nhttps://collect.test:{server.port}/packages/package.tar.gz"

    server.config(version="2.5", locator="pkg.test:9/p.tgz")
    reply = server.exchange(simple_head("/version?current=", unit_id))
    assert key.decrypt(reply.body, PKCS1) == b"2.5\npkg.test:9/p.tgz"
    server.config(version_reply_text="1.11\r\nx")
    reply = server.exchange(simple_head("/version?current=", unit_id))
    assert key.decrypt(reply.body, PKCS1) == b"1.11\r\nx"
    assert server.exchange(simple_head("/version?current=", "nobody")).status() == \
        "HTTP/1.1 404 Not Found"


def test_packages_clear_and_encrypted(server, unit):
    unit_id, key = unit
    package = server.state / "packages" / "package.tar.gz"
    subprocess.run([sys.executable, str(SERVER), "make-package", "--version", "3.0",
                    "--out", str(package)], check=True)
    data = package.read_bytes()
    os.link(package, server.state / "packages" / "testpackage.tar.gz")

    for target in ("/packages/package.tar.gz", "/testpackage.tar.gz"):
        reply = server.exchange(package_head(target, unit_id))
        assert reply.status() == "HTTP/1.1 200 OK"
        assert header(reply, "X-Encrypted") == "false"
        assert header(reply, "Content-Length") == str(len(data)) and reply.body == data
    assert server.exchange(package_head("/packages/none", unit_id)).status() == \
        "HTTP/1.1 404 Not Found"
    assert server.exchange(package_head("", unit_id)).status() == \
        "HTTP/1.1 404 Not Found"

    server.config(package_encrypted=True)
    reply = server.exchange(package_head("/packages/package.tar.gz", unit_id))
    assert header(reply, "X-Encrypted") is None
    blocks = -(-len(data) // 117)
    assert len(reply.body) == blocks * 128 == int(header(reply, "Content-Length"))
    assert decrypt_blocks(key, reply.body) == data

    server.config(package_encrypted=True, faults=[
        {"path": "/packages", "damage_block": 1}, {"path": "/packages", "trailing_bytes": 5}])
    body = server.exchange(package_head("/packages/package.tar.gz", unit_id)).body
    assert len(body) == blocks * 128 + 5
    with pytest.raises(ValueError):
        key.decrypt(body[128:256], PKCS1)
    assert key.decrypt(body[:128], PKCS1) == data[:117]
    assert key.decrypt(body[256:384], PKCS1) == data[234:351]


def test_uploads(server, unit):
    unit_id, _ = unit
    server_key = server.server_key()
    clear = b"line one\n" + b"y" * 300 + b"\n"
    cipher = encrypt_upload(server_key, clear)
    assert len(cipher) == 3 * 128

    ok = server.exchange(upload_head("submit", unit_id, len(clear), False), clear)
    assert ok.reply == b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
    ok = server.exchange(upload_head("submit", unit_id, len(cipher), True,
                                     digest(clear)), cipher)
    assert ok.status() == "HTTP/1.1 200 OK"
    bad = server.exchange(upload_head("submit", unit_id, len(cipher), True,
                                      digest(b"other")), cipher)
    assert bad.status() == "HTTP/1.1 400 Bad Request"
    for head, body in [
            (upload_head("submit", unit_id, len(cipher), True), cipher),   # no hash
            (upload_head("submit", unit_id, 100, True, digest(clear)), cipher[:100]),
            (upload_head("submit", "nobody", len(clear), False), clear),
            (upload_head("submit", unit_id, 5, False), clear[:9])]:        # too long
        assert server.exchange(head, body).status() == "HTTP/1.1 400 Bad Request"
    assert server.received("submit") == clear + clear

    log = b"log start\n\0after the zero byte"
    log_cipher = encrypt_upload(server_key, log)
    assert server.exchange(upload_head("log", unit_id, len(log_cipher), True,
                                       digest(b"log start\n")), log_cipher).status() == \
        "HTTP/1.1 200 OK"
    assert server.exchange(upload_head("log", unit_id, 0, False)).status() == \
        "HTTP/1.1 200 OK"
    assert server.received("log") == log

    uploads = [r for r in server.records() if r["method"] == "POST"]
    assert [r["hash_ok"] for r in uploads[:3]] == [None, True, False]
    assert [r["accepted"] for r in uploads[:3]] == [True, True, False]
    assert base64.b64decode(uploads[2]["clear_b64"]) == clear
    assert base64.b64decode(uploads[1]["body_b64"]) == cipher
    assert base64.b64decode(uploads[6]["raw_b64"]).endswith(clear[:9])


def test_faults(server, unit):
    unit_id, _ = unit
    clear = b"results\n"
    head = upload_head("submit", unit_id, len(clear), False)
    cases = [
        ({"status": "HTTP/1.1 500 Internal Server Error"},
         lambda r: r.status() == "HTTP/1.1 500 Internal Server Error"),
        ({"close": True}, lambda r: r.reply == b"" and r.clean),
        ({"stall": 0.5}, lambda r: r.reply == b""),
        ({"delay": 0.2}, lambda r: r.status() == "HTTP/1.1 200 OK"),
        ({"raw_b64": base64.b64encode(b"HTTP/1.0 200 OK\r\n\r\n").decode()},
         lambda r: r.reply == b"HTTP/1.0 200 OK\r\n\r\n"),
        ({"omit_header": "content-length"}, lambda r: r.reply == b"HTTP/1.1 200 OK\r\n\r\n"),
        ({"content_length": "junk"}, lambda r: header(r, "Content-Length") == "junk"),
        ({"extra_body": 3}, lambda r: r.body == b"xxx"),
        ({"no_close_notify": True}, lambda r: r.status() == "HTTP/1.1 200 OK" and not r.clean),
    ]
    for action, check in cases:
        server.config(faults=[{"path": "/sub", **action}])
        started = time.monotonic()
        reply = server.exchange(head, clear)
        assert check(reply), (action, reply.reply)
        assert time.monotonic() - started >= action.get("stall", action.get("delay", 0))
    # Only the replies that read as success to the client count as accepted.
    assert server.received("submit") == clear * 5

    server.config(faults=[{"path": "/submit", "nth": 11, "status": "HTTP/1.1 503 No"}])
    assert server.exchange(head, clear).status() == "HTTP/1.1 200 OK"     # 10th
    assert server.exchange(head, clear).status() == "HTTP/1.1 503 No"     # 11th
    assert server.exchange(head, clear).status() == "HTTP/1.1 200 OK"
    records = server.records()
    assert len(records) == 1 + len(cases) + 3
    assert [r["seq"] for r in records] == list(range(1, len(records) + 1))


@pytest.mark.parametrize("tls_max", ["1.2", "1.3"])
def test_session_resumption(pki, tmp_path, tls_max):
    server = RefServer(pki, tmp_path / "state", "--tls-max", tls_max)
    try:
        first = server.exchange(simple_head("/nothing", "u"))
        second = server.exchange(simple_head("/nothing", "u"), session=first.session)
    finally:
        server.stop()
    assert second.reused
    records = server.records()
    assert [r["session_reused"] for r in records] == [False, True]
    assert {r["tls_version"] for r in records} == {f"TLSv{tls_max}"}


@pytest.mark.parametrize("tls_max", ["1.2", "1.3"])
def test_no_resume(pki, tmp_path, tls_max):
    server = RefServer(pki, tmp_path / "state", "--tls-max", tls_max, "--no-resume")
    try:
        first = server.exchange(simple_head("/nothing", "u"))
        second = server.exchange(simple_head("/nothing", "u"), session=first.session)
    finally:
        server.stop()
    assert not second.reused
    assert [r["session_reused"] for r in server.records()] == [False, False]


def members(data):
    with tarfile.open(fileobj=io.BytesIO(gzip.decompress(data))) as tar:
        return {m.name: (m.mode, tar.extractfile(m).read() if m.isfile() else None)
                for m in tar.getmembers()}


def test_make_package(tmp_path):
    def make(*broken):
        out = tmp_path / "p.tar.gz"
        subprocess.run([sys.executable, str(SERVER), "make-package", "--version",
                        "2.0 beta", "--out", str(out), *broken], check=True)
        return out.read_bytes()

    good = members(make())
    assert sorted(good) == ["kelvoz", "kelvoz/runonce.sh", "kelvoz/schedulerconfig"]
    assert good["kelvoz/runonce.sh"][0] == 0o755
    assert b"2.0 beta" in good["kelvoz/schedulerconfig"][1]
    script = tmp_path / "runonce.sh"
    script.write_bytes(good["kelvoz/runonce.sh"][1].replace(b"/tmp/kelvoz", bytes(tmp_path)))
    subprocess.run(["/bin/sh", str(script)], check=True)
    assert (tmp_path / "started").read_text() == "2.0 beta\n"

    assert "kelvoz/runonce.sh" not in members(make("--broken", "missing-runonce"))
    assert members(make("--broken", "not-executable"))["kelvoz/runonce.sh"][0] == 0o644
    for kind in ("plain-tar", "not-gzip"):
        with pytest.raises(gzip.BadGzipFile):
            gzip.decompress(make("--broken", kind))
