#!/usr/bin/python3
"""Quick check of the session and login test tools: scripted_xmpp.py in all
its modes, and, when Prosody is installed, slix_peer.py and
slix_login_bench.py against a throw-away Prosody.

Run with /usr/bin/python3; exits non-zero when anything is off.
"""

import base64
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from scripted_xmpp import (NS_BIND, NS_CLIENT, NS_COMPRESS, NS_COMPRESS_FEATURE, NS_DATA,  # noqa: E402
                           NS_IQ_AUTH, NS_SASL, NS_SESSION, NS_STANZAS, NS_STREAM, NS_TLS, parse_element,
                           qname as q, sha1hex, tag_attrs, zero_knowledge_hash)
from selftest_tools import HERE, Runner, ScriptProcess, ServerProcess, free_port  # noqa: E402
from xmlstream import Splitter  # noqa: E402

SCRIPTED = os.path.join(HERE, "scripted_xmpp.py")
SLIX_PEER = os.path.join(HERE, "slix_peer.py")
SLIX_BENCH = os.path.join(HERE, "slix_login_bench.py")

SCRIPTED_BUDGET = 20.0
TOTAL_BUDGET = 30.0

PASSWORD = "r0m€o"


def b64(data):
    return base64.b64encode(data).decode()


def scripted(mode, *extra):
    return ServerProcess([SCRIPTED, "--port", "0", "--mode", mode, "--user", "juliet",
                          "--password", PASSWORD, *extra])


# --- a bare-hands client -----------------------------------------------------

class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.splitter = Splitter()
        self.comp = None
        self.decomp = None
        self.header = None

    def send(self, data, pieces=1):
        """Sends data, optionally cut into pieces written separately so that
        the server sees them in separate reads."""
        if isinstance(data, str):
            data = data.encode("utf-8")
        step = max(1, -(-len(data) // pieces))
        for i in range(0, len(data), step):
            chunk = data[i:i + step]
            if self.comp is not None:
                chunk = self.comp.compress(chunk) + self.comp.flush(zlib.Z_SYNC_FLUSH)
            self.sock.sendall(chunk)
            if pieces > 1:
                time.sleep(0.003)

    def event(self, timeout=3.0):
        deadline = time.monotonic() + timeout
        while True:
            ev = self.splitter.next()
            if ev is not None:
                return ev
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("nothing from the server in time")
            self.sock.settimeout(left)
            try:
                raw = self.sock.recv(65536)
            except socket.timeout:
                raise AssertionError("nothing from the server in time") from None
            if not raw:
                raise EOFError()
            if self.decomp is not None:
                raw = self.decomp.decompress(raw)
            self.splitter.feed(raw)

    def element(self, timeout=3.0):
        kind, raw = self.event(timeout)
        assert kind == "element", (kind, raw)
        return parse_element(raw)

    def silent_for(self, seconds):
        try:
            ev = self.event(seconds)
        except AssertionError:
            return
        raise AssertionError(f"unexpected {ev!r}")

    def open_stream(self, version=True, quote="'", pieces=1):
        v = f" version={quote}1.0{quote}" if version else ""
        self.send(f"<?xml version={quote}1.0{quote}?><stream:stream to={quote}localhost{quote} "
                  f"xmlns={quote}{NS_CLIENT}{quote} xmlns:stream={quote}{NS_STREAM}{quote}{v}>", pieces)
        kind, raw = self.event()
        assert kind == "open", (kind, raw)
        self.header = tag_attrs(raw)
        assert self.header["from"] == "localhost", self.header
        assert self.header["xmlns"] == NS_CLIENT and self.header["xmlns:stream"] == NS_STREAM, self.header
        assert re.fullmatch(r"[0-9a-f]{8,}", self.header["id"]), self.header
        if version:
            assert self.header.get("version") == "1.0", self.header
        else:
            assert "version" not in self.header, self.header
        return self.header

    def features(self):
        el = self.element()
        assert el.tag == q(NS_STREAM, "features"), el.tag
        return el

    def close_stream(self):
        self.send("</stream:stream>")
        kind, _ = self.event()
        assert kind == "close", kind
        self.expect_eof()

    def expect_eof(self):
        try:
            ev = self.event(2.0)
        except EOFError:
            self.sock.close()
            return
        raise AssertionError(f"expected the connection to end, got {ev!r}")

    def start_compression(self):
        self.send(f"<compress xmlns='{NS_COMPRESS}'><method>zlib</method></compress>")
        el = self.element()
        assert el.tag == q(NS_COMPRESS, "compressed"), el.tag
        rest = self.splitter.take_rest()
        assert not rest.strip(), rest
        self.comp = zlib.compressobj()
        self.decomp = zlib.decompressobj()

    def iq(self, body, type_="get", id_="q1", to=None, pieces=1):
        to_attr = f" to='{to}'" if to else ""
        self.send(f"<iq type='{type_}' id='{id_}'{to_attr}>{body}</iq>", pieces)

    def sasl_auth(self, mechanism, data, pieces=1):
        self.send(f"<auth xmlns='{NS_SASL}' mechanism='{mechanism}'>{b64(data)}</auth>", pieces)
        return self.element()

    def sasl_response(self, data):
        self.send(f"<response xmlns='{NS_SASL}'>{b64(data)}</response>")
        return self.element()

    def auth_plain(self, authzid, authcid, password, pieces=1):
        return self.sasl_auth("PLAIN", f"{authzid}\0{authcid}\0{password}".encode(), pieces)

    def bind(self, resource, id_="b1"):
        self.iq(f"<bind xmlns='{NS_BIND}'><resource>{resource}</resource></bind>", "set", id_)
        el = self.element()
        assert el.tag == q(NS_CLIENT, "iq") and el.get("type") == "result" and el.get("id") == id_, el.attrib
        return el.findtext(f"{q(NS_BIND, 'bind')}/{q(NS_BIND, 'jid')}")

    def session(self, id_="s1"):
        self.iq(f"<session xmlns='{NS_SESSION}'/>", "set", id_)
        el = self.element()
        assert el.get("type") == "result" and el.get("id") == id_ and len(el) == 0, el.attrib


def connect(srv, **stream):
    """A client whose stream is open."""
    c = Client(srv.port)
    c.open_stream(**stream)
    return c


def mechanisms(features):
    return [m.text for m in features.iter(q(NS_SASL, "mechanism"))]


def assert_sasl(el, outcome, condition=None):
    assert el.tag == q(NS_SASL, outcome), el.tag
    if condition:
        assert el.find(q(NS_SASL, condition)) is not None, [c.tag for c in el]


def assert_bind_features(features):
    assert features.find(q(NS_BIND, "bind")) is not None, [c.tag for c in features]
    assert features.find(q(NS_SESSION, "session")) is not None, [c.tag for c in features]
    assert features.find(q(NS_SASL, "mechanisms")) is None


def assert_iq_result(el, id_):
    assert el.get("type") == "result" and el.get("id") == id_, el.attrib


def assert_iq_error(el, id_, code=None, condition="not-authorized"):
    assert el.tag == q(NS_CLIENT, "iq") and el.get("type") == "error" and el.get("id") == id_, el.attrib
    err = el.find(q(NS_CLIENT, "error"))
    assert err is not None, "no error child"
    if code is not None:
        assert err.get("code") == str(code), err.attrib
    assert err.find(q(NS_STANZAS, condition)) is not None, [c.tag for c in err]


def authenticate(c, authzid="", pieces=1):
    """PLAIN as juliet must succeed; the restarted stream offers bind and session."""
    assert_sasl(c.auth_plain(authzid, "juliet", PASSWORD, pieces), "success")
    c.open_stream()
    assert_bind_features(c.features())


def login_plain(c, resource="desk", authzid="juliet@localhost"):
    assert mechanisms(c.features()) == ["PLAIN"]
    authenticate(c, authzid)
    jid = c.bind(resource)
    assert jid == f"juliet@localhost/{resource}", jid
    c.session()
    return jid


# --- scripted server tests ---------------------------------------------------

def t_starttls_failure():
    with scripted("starttls-failure") as srv:
        c = connect(srv)
        f = c.features()
        assert f.find(q(NS_TLS, "starttls")) is not None
        assert mechanisms(f) == ["PLAIN"], mechanisms(f)
        c.send(f"<starttls xmlns='{NS_TLS}'/>")
        el = c.element()
        assert el.tag == q(NS_TLS, "failure") and len(el) == 0, el.tag
        assert c.event()[0] == "close"
        c.expect_eof()
        log = srv.stderr()
        assert "<- <starttls" in log and "-> <failure xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>" in log, log


def t_compress_then_plain():
    with scripted("compress-then-plain") as srv:
        # Header in small pieces and double quotes: the server must not care.
        c = connect(srv, quote='"', pieces=7)
        f = c.features()
        assert [m.text for m in f.iter(q(NS_COMPRESS_FEATURE, "method"))] == ["zlib"]
        assert mechanisms(f) == ["PLAIN"]
        assert f.find(q(NS_TLS, "starttls")) is None
        c.start_compression()
        c.open_stream()
        f = c.features()
        assert f.find(q(NS_COMPRESS_FEATURE, "compression")) is None, "compression offered twice"
        assert mechanisms(f) == ["PLAIN"]
        assert_sasl(c.auth_plain("", "juliet", "wrong"), "failure", "not-authorized")
        assert_sasl(c.auth_plain("", "romeo", PASSWORD), "failure", "not-authorized")
        authenticate(c, "juliet@localhost", pieces=5)
        assert c.bind("balcony") == "juliet@localhost/balcony"
        c.session()
        # Stanzas after the session: presence ignored, unknown get refused;
        # two elements in one write.
        c.send("<presence/><iq type='get' id='r1'><query xmlns='jabber:iq:roster'/></iq>")
        assert_iq_error(c.element(), "r1", condition="service-unavailable")
        c.close_stream()
        log = srv.stderr()
        assert "zlib on in both directions" in log, log


def t_compress_unsupported_method():
    with scripted("compress-then-plain") as srv:
        c = connect(srv)
        c.features()
        c.send(f"<compress xmlns='{NS_COMPRESS}'><method>lzw</method></compress>")
        el = c.element()
        assert el.tag == q(NS_COMPRESS, "failure") and el.find(q(NS_COMPRESS, "unsupported-method")) is not None
        # Still usable uncompressed.
        authenticate(c)
        assert c.bind("plain") == "juliet@localhost/plain"
        c.close_stream()


def legacy_query(c, type_, id_, pieces=1, **fields):
    body = "".join(f"<{k}>{v}</{k}>" for k, v in fields.items())
    c.iq(f"<query xmlns='{NS_IQ_AUTH}'>{body}</query>", type_, id_, pieces=pieces)
    return c.element()


def legacy_set(c, id_, **fields):
    return legacy_query(c, "set", id_, **fields)


def legacy_fields(c, id_, **fields):
    """The query of the answer to a get; its children's local names."""
    query = legacy_query(c, "get", id_, **fields).find(q(NS_IQ_AUTH, "query"))
    return query, [ch.tag.split("}")[1] for ch in query]


def assert_form_result(el, id_, form):
    assert_iq_result(el, id_)
    assert el.findtext(f"{q(NS_IQ_AUTH, 'query')}/{q(NS_IQ_AUTH, 'form')}") == form


def auth_forms(srv):
    return re.findall(r"^AUTH-FORM (\w+)$", srv.stderr(), re.M)


def t_legacy_token():
    with scripted("legacy-token") as srv:
        c = connect(srv, version=False)
        # No features on a legacy stream: the answer comes first.
        el = legacy_query(c, "get", "a1", username="juliet")
        assert_iq_result(el, "a1")
        fields = [ch.tag for ch in el.find(q(NS_IQ_AUTH, "query"))]
        assert fields == [q(NS_IQ_AUTH, n) for n in ("username", "password", "resource")], fields

        assert_iq_error(legacy_set(c, "a2", resource="tok", password="nope"), "a2", 401)

        el = legacy_query(c, "set", "a3", pieces=4, resource="tok", password=PASSWORD)
        assert_iq_result(el, "a3")
        value = el.findtext(f"{q(NS_IQ_AUTH, 'query')}/{{urn:zeph:tokenauth}}tokenauth/{q(NS_DATA, 'x')}"
                            f"/{q(NS_DATA, 'field')}[@var='jid']/{q(NS_DATA, 'value')}")
        assert value == "tokenuser@localhost/tok", value
        c.close_stream()
        assert "AUTH-FORM password\n" in srv.stderr()

    with scripted("legacy-token", "--token-ns", "urn:example:tok", "--token-user", "ticket") as srv:
        c = connect(srv, version=False)
        el = legacy_set(c, "t1", resource="r", password=PASSWORD)
        x = el.find(f"{q(NS_IQ_AUTH, 'query')}/{{urn:example:tok}}tokenauth/{q(NS_DATA, 'x')}")
        assert x is not None and x.get("type") == "result"
        assert x.findtext(f"{q(NS_DATA, 'field')}/{q(NS_DATA, 'value')}") == "ticket@localhost/r"
        c.close_stream()


def t_legacy_zeroknowledge():
    with scripted("legacy-zeroknowledge") as srv:
        c = connect(srv, version=False)
        query, names = legacy_fields(c, "z1", username="juliet")
        assert names == ["username", "password", "digest", "sequence", "token", "resource"]
        assert query.findtext(q(NS_IQ_AUTH, "username")) == "juliet"
        seq = int(query.findtext(q(NS_IQ_AUTH, "sequence")))
        token = query.findtext(q(NS_IQ_AUTH, "token"))
        assert (seq, token) == (3, "3D2B4F5C"), (seq, token)

        # One step short of the sequence is wrong.
        bad = sha1hex(sha1hex(sha1hex(sha1hex(PASSWORD) + token)))
        assert_iq_error(legacy_set(c, "z2", username="juliet", hash=bad, resource="zk"), "z2", 401)
        good = zero_knowledge_hash(PASSWORD, token, seq)
        h = sha1hex(sha1hex(PASSWORD) + token)
        for _ in range(3):
            h = sha1hex(h)
        assert good == h
        assert_form_result(legacy_set(c, "z3", username="juliet", hash=good, resource="zk"), "z3", "hash")
        c.close_stream()

        c = connect(srv, version=False)
        digest = sha1hex(c.header["id"] + PASSWORD)
        assert_form_result(legacy_set(c, "d1", username="juliet", digest=digest, resource="r"), "d1", "digest")
        c.close_stream()

        c = connect(srv, version=False)
        assert_iq_error(legacy_set(c, "p1", username="romeo", password=PASSWORD, resource="r"), "p1", 401)
        assert_form_result(legacy_set(c, "p2", username="juliet", password=PASSWORD, resource="r"), "p2",
                           "password")
        c.close_stream()
        forms = auth_forms(srv)
        assert forms == ["hash", "hash", "digest", "password", "password"], forms

    with scripted("legacy-zeroknowledge", "--sequence", "7", "--token", "abc") as srv:
        c = connect(srv, version=False)
        query, _ = legacy_fields(c, "z1")
        assert query.findtext(q(NS_IQ_AUTH, "sequence")) == "7"
        assert query.findtext(q(NS_IQ_AUTH, "token")) == "abc"
        good = zero_knowledge_hash(PASSWORD, "abc", 7)
        assert_form_result(legacy_set(c, "z2", username="juliet", hash=good.upper(), resource="zk"), "z2",
                           "hash")
        c.close_stream()


def t_legacy_digest():
    with scripted("legacy-digest") as srv:
        c = connect(srv, version=False)
        _, names = legacy_fields(c, "g1", username="juliet")
        assert names == ["username", "password", "digest", "resource"]
        assert_iq_error(legacy_set(c, "d0", username="juliet", digest=sha1hex("other" + PASSWORD),
                                   resource="r"), "d0", 401)
        digest = sha1hex(c.header["id"] + PASSWORD)
        assert_iq_error(legacy_set(c, "d1", username="juliet", digest=digest), "d1", 406, "not-acceptable")
        assert_form_result(legacy_set(c, "d2", username="juliet", digest=digest, resource="r"), "d2", "digest")
        c.close_stream()
        assert auth_forms(srv) == ["digest"] * 3


def t_noaccount():
    with scripted("noaccount") as srv:
        c = connect(srv, version=False)
        el = legacy_query(c, "get", "n1", username="juliet")
        assert_iq_error(el, "n1", 401)
        assert el.find(q(NS_IQ_AUTH, "query")) is not None
        c.close_stream()


def t_stall_bind():
    with scripted("stall-bind") as srv:
        c = connect(srv)
        f = c.features()
        assert f.find(q(NS_COMPRESS_FEATURE, "compression")) is None
        assert mechanisms(f) == ["PLAIN"]
        authenticate(c)
        c.iq(f"<bind xmlns='{NS_BIND}'><resource>x</resource></bind>", "set", "b1")
        c.silent_for(0.6)
        c.close_stream()
        assert "unanswered on purpose" in srv.stderr()


def t_iq_spoof():
    with scripted("iq-spoof") as srv:
        c = connect(srv)
        jid = login_plain(c, "spoofed")
        for id_, to in (("r1", None), ("d1", "localhost")):
            ns = "jabber:iq:roster" if to is None else "http://jabber.org/protocol/disco#info"
            c.iq(f"<query xmlns='{ns}'/>", "get", id_, to=to)
            t0 = time.monotonic()
            forged = c.element()
            assert forged.attrib == {"type": "result", "id": id_, "from": "evil@localhost/x", "to": jid}, \
                forged.attrib
            assert forged.find("{forged}query") is not None
            real = c.element()
            gap = time.monotonic() - t0
            assert real.attrib == {"type": "result", "id": id_, "from": "localhost", "to": jid}, real.attrib
            assert [ch.tag for ch in real] == [q(ns, "query")] and len(real[0]) == 0
            assert gap >= 0.08, gap
        # Someone else's address is not answered by the server itself.
        c.iq("<vCard xmlns='vcard-temp'/>", "get", "v1", to="romeo@localhost")
        el = c.element()
        assert_iq_error(el, "v1", condition="service-unavailable")
        assert el.get("from") == "romeo@localhost"
        c.send("<message to='romeo@localhost' type='chat' id='m1'><body>wherefore &amp; ☃</body>"
               "<thread>t</thread></message>")
        m = c.element()
        assert m.tag == q(NS_CLIENT, "message")
        assert (m.get("from"), m.get("to"), m.get("type"), m.get("id")) == \
            ("romeo@localhost", jid, "chat", "m1"), m.attrib
        assert m.findtext(q(NS_CLIENT, "body")) == "wherefore & ☃"
        assert m.findtext(q(NS_CLIENT, "thread")) == "t"
        c.close_stream()


def t_ntlm():
    with scripted("ntlm") as srv:
        token1 = bytes(range(256)) + "ü".encode()
        c = connect(srv)
        assert mechanisms(c.features()) == ["NTLM", "PLAIN"]
        el = c.sasl_auth("NTLM", token1)
        assert el.tag == q(NS_SASL, "challenge"), el.tag
        challenge = base64.b64decode(el.text)
        assert challenge == b"server-challenge:" + token1
        assert_sasl(c.sasl_response(b"client-answer:" + challenge), "success")
        c.open_stream()
        assert_bind_features(c.features())
        assert c.bind("sso") == "juliet@localhost/sso"
        c.session()
        c.close_stream()

        c = connect(srv)
        c.features()
        assert base64.b64decode(c.sasl_auth("NTLM", b"tok").text) == b"server-challenge:tok"
        assert_sasl(c.sasl_response(b"client-answer:server-challenge:other"), "failure", "not-authorized")
        # PLAIN is offered as well and still works after the failure.
        assert_sasl(c.auth_plain("", "juliet", PASSWORD), "success")
        c.close_stream()


def t_password_routes():
    """Each readable password the server gets is marked in its log."""
    with scripted("sasl-plain") as srv:
        c = connect(srv)
        assert mechanisms(c.features()) == ["PLAIN"]
        assert_sasl(c.auth_plain("", "juliet", PASSWORD), "success")
        c.close_stream()
        assert "\nPASSWORD-SEEN sasl-plain\n" in srv.stderr(), srv.stderr()
    with scripted("legacy-plain") as srv:
        c = connect(srv)
        f = c.features()
        assert f.find(q(NS_SASL, "mechanisms")) is None and f.find(q("http://jabber.org/features/iq-auth", "auth")) is not None
        c.iq(f"<query xmlns='{NS_IQ_AUTH}'><username>juliet</username></query>")
        query = c.element().find(q(NS_IQ_AUTH, "query"))
        assert [ch.tag.split("}")[1] for ch in query] == ["username", "password", "resource"]
        c.iq(f"<query xmlns='{NS_IQ_AUTH}'><username>juliet</username><resource>r</resource>"
             f"<password>{PASSWORD}</password></query>", "set", "a2")
        assert_iq_result(c.element(), "a2")
        c.close_stream()
        assert "\nPASSWORD-SEEN legacy\n" in srv.stderr(), srv.stderr()
    with scripted("register") as srv:
        c = connect(srv)
        assert c.features().find(q("http://jabber.org/features/iq-register", "register")) is not None
        c.iq(f"<query xmlns='jabber:iq:register'><username>juliet</username><password>{PASSWORD}</password></query>",
             "set", "r1")
        assert_iq_result(c.element(), "r1")
        c.close_stream()
        assert "\nPASSWORD-SEEN register\n" in srv.stderr(), srv.stderr()


def t_scram():
    import hashlib
    import hmac
    with scripted("scram", "--iterations", "2") as srv:
        c = connect(srv)
        assert mechanisms(c.features()) == ["SCRAM-SHA-1"]
        bare = "n=juliet,r=abc"
        el = c.sasl_auth("SCRAM-SHA-1", ("n,," + bare).encode())
        assert el.tag == q(NS_SASL, "challenge"), el.tag
        first = base64.b64decode(el.text).decode()
        attrs = dict(p.split("=", 1) for p in first.split(","))
        assert attrs["r"].startswith("abc") and attrs["i"] == "2", first
        salted = hashlib.pbkdf2_hmac("sha1", PASSWORD.encode(), base64.b64decode(attrs["s"]), 2)
        client_key = hmac.new(salted, b"Client Key", "sha1").digest()
        final = f"c=biws,r={attrs['r']}"
        signature = hmac.new(hashlib.sha1(client_key).digest(), f"{bare},{first},{final}".encode(), "sha1").digest()
        proof = base64.b64encode(bytes(a ^ b for a, b in zip(client_key, signature))).decode()
        el = c.sasl_response(f"{final},p={proof}".encode())
        assert_sasl(el, "success")
        server_key = hmac.new(salted, b"Server Key", "sha1").digest()
        verifier = base64.b64encode(hmac.new(server_key, f"{bare},{first},{final}".encode(), "sha1").digest())
        assert base64.b64decode(el.text) == b"v=" + verifier
        c.close_stream()
        assert "\nSCRAM-FINAL\n" in srv.stderr(), srv.stderr()


def t_parallel_connections():
    with scripted("stall-bind") as srv:
        stuck = connect(srv)
        stuck.features()
        authenticate(stuck)
        stuck.iq(f"<bind xmlns='{NS_BIND}'/>", "set", "b1")
        # A second client gets through while the first waits for its bind.
        other = connect(srv)
        assert mechanisms(other.features()) == ["PLAIN"]
        assert_sasl(other.auth_plain("", "juliet", "bad"), "failure", "not-authorized")
        other.close_stream()
        stuck.sock.close()


# --- slixmpp tools against Prosody -------------------------------------------

def make_certificate(key, cert):
    """A self-signed certificate for "localhost"."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost", "-days", "2", "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)


class Prosody:
    def __init__(self, users):
        self.dir = tempfile.mkdtemp(prefix="zeph-prosody-")
        self.cert = os.path.join(self.dir, "localhost.crt")
        self.key = os.path.join(self.dir, "localhost.key")
        self.port = free_port()
        self.logfile = os.path.join(self.dir, "prosody.log")
        self.proc = None
        try:
            self._setup(users)
        except BaseException:
            self.stop()
            raise

    def _setup(self, users):
        make_certificate(self.key, self.cert)
        data = os.path.join(self.dir, "data")
        os.mkdir(data, 0o750)
        root = "run_as_root = true\n" if os.geteuid() == 0 else ""
        self.config = os.path.join(self.dir, "prosody.cfg.lua")
        with open(self.config, "w") as f:
            f.write(f"""{root}daemonize = false
pidfile = "{self.dir}/prosody.pid"
data_path = "{data}"
log = {{ info = "{self.logfile}" }}
interfaces = {{ "127.0.0.1" }}
c2s_ports = {{ {self.port} }}
s2s_ports = {{ }}
modules_disabled = {{ "s2s" }}
modules_enabled = {{ "roster"; "saslauth"; "tls"; "disco"; "ping" }}
authentication = "internal_hashed"
c2s_require_encryption = true
VirtualHost "localhost"
    ssl = {{ certificate = "{self.cert}"; key = "{self.key}" }}
""")
        regs = [subprocess.Popen(["prosodyctl", "--config", self.config, "register", user, "localhost", pw],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                for user, pw in users]
        for p in regs:
            out, _ = p.communicate(timeout=15)
            assert p.returncode == 0, f"prosodyctl register: {out.decode(errors='replace')}"
        self.proc = subprocess.Popen(["prosody", "--config", self.config, "-F"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError(f"prosody did not come up:\n{self.log()}")
                time.sleep(0.05)

    def log(self):
        try:
            with open(self.logfile, errors="replace") as f:
                return f.read()
        except OSError:
            return "(no log)"

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Tool(ScriptProcess):
    """A slix tool run in the background, its stdout read line by line."""

    def read_line(self, timeout):
        try:
            line = super().read_line(timeout)
        except TimeoutError as exc:
            raise AssertionError(f"no output line within {timeout}s (so far {exc.args[0]!r})"
                                 f"\n{self.stderr()}") from None
        except EOFError as exc:
            raise AssertionError(f"exited (status {self.proc.poll()}) before a line; so far {exc.args[0]!r}"
                                 f"\n{self.stderr()}") from None
        return line.decode().rstrip("\n")

    def finish(self, timeout):
        """Waits for the exit; returns (status, remaining stdout lines)."""
        try:
            out, _ = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate()
            raise AssertionError(f"still running after {timeout}s\n{self.stderr()}")
        return self.proc.returncode, out.decode().splitlines()

    def terminate(self, timeout=5):
        self.proc.send_signal(signal.SIGTERM)
        return self.finish(timeout)


def peer_args(prosody, jid, password, *extra, cafile=None):
    return [SLIX_PEER, "--jid", jid, "--password", password, "--host", "127.0.0.1",
            "--port", str(prosody.port), "--cafile", cafile or prosody.cert, *extra]


def t_slix_tools(prosody):
    echo = Tool(peer_args(prosody, "bob@localhost/slix", "b0b pass", "--mode", "echo"))
    # Things that need no echo partner run meanwhile: a wrong password and
    # a certificate that does not match.
    wrong = Tool(peer_args(prosody, "alice@localhost/slix", "nope", "--mode", "echo"))
    other_ca = os.path.join(prosody.dir, "other.crt")
    make_certificate(os.path.join(prosody.dir, "other.key"), other_ca)
    untrusted = Tool(peer_args(prosody, "alice@localhost/slix", "al1ce", "--mode", "echo", cafile=other_ca))
    try:
        assert echo.read_line(15) == "READY"
        body = "hello ☃ from alice"
        sender = Tool(peer_args(prosody, "alice@localhost/slix", "al1ce", "--mode", "send",
                                "--to", "bob@localhost", "--body", body))
        rc, out = sender.finish(20)
        assert rc == 0, (rc, out, sender.stderr())
        assert out == ["READY", f"GOT bob@localhost/slix echo: {body}"], out
        assert echo.read_line(5) == f"GOT alice@localhost/slix {body}"

        rc, out = wrong.finish(15)
        assert (rc, out) == (2, ["AUTH-FAILED"]), (rc, out, wrong.stderr())
        rc, out = untrusted.finish(15)
        assert (rc, out) == (3, ["TLS-FAILED"]), (rc, out, untrusted.stderr())
    finally:
        for t in (wrong, untrusted):
            if t.proc.poll() is None:
                t.proc.kill()
                t.proc.wait()
        rc, out = echo.terminate()
    assert (rc, out) == (0, []), (rc, out, echo.stderr())

    # Nobody answers: the sender gives up after --wait.
    sender = Tool(peer_args(prosody, "alice@localhost/slix", "al1ce", "--mode", "send",
                            "--to", "nobody@localhost", "--body", "anyone?", "--wait", "1"))
    rc, out = sender.finish(15)
    assert (rc, out) == (1, ["READY"]), (rc, out, sender.stderr())


def t_slix_bench(prosody):
    bench = Tool([SLIX_BENCH, "--jid", "alice@localhost", "--password", "al1ce", "--host", "127.0.0.1",
                  "--port", str(prosody.port), "--cafile", prosody.cert, "--runs", "3"])
    rc, out = bench.finish(25)
    err = bench.stderr()
    assert rc == 0, (rc, out, err)
    assert len(out) == 1 and re.fullmatch(r"MEDIAN_MS \d+(\.\d+)?", out[0]), out
    runs = re.findall(r"run (\d+): ([\d.]+) ms \(([\w-]+)\)", err)
    assert [r[0] for r in runs] == ["1", "2", "3"], err
    assert all(r[2].startswith("SCRAM") for r in runs), runs
    median = sorted(float(r[1]) for r in runs)[1]
    assert abs(float(out[0].split()[1]) - median) < 0.01, (out, runs)
    print(f"     slixmpp login: {out[0].split()[1]} ms median, mechanism {runs[0][2]}")


# --- runner ------------------------------------------------------------------

def main():
    runner = Runner()
    runner.run_all(globals(), "t_", skip=("t_slix",))
    scripted_elapsed = runner.elapsed()
    print(f"scripted_xmpp checks: {scripted_elapsed:.1f}s", flush=True)
    if scripted_elapsed > SCRIPTED_BUDGET:
        runner.failures.append(f"scripted checks took {scripted_elapsed:.1f}s")

    if shutil.which("prosody") and shutil.which("prosodyctl") and shutil.which("openssl"):
        t0 = time.monotonic()
        prosody = None
        try:
            prosody = Prosody([("alice", "al1ce"), ("bob", "b0b pass")])
            print(f"ok   prosody up on port {prosody.port} ({time.monotonic() - t0:.2f}s)", flush=True)
        except Exception:
            runner.failures.append("prosody setup")
            print(f"FAIL prosody setup\n{traceback.format_exc()}", flush=True)
        if prosody is not None:
            try:
                ok = runner.run("t_slix_tools", t_slix_tools, prosody)
                ok = runner.run("t_slix_bench", t_slix_bench, prosody) and ok
                if not ok:
                    print(f"--- prosody log ---\n{prosody.log()}")
            finally:
                prosody.stop()
    else:
        print("skip slixmpp tools: prosody, prosodyctl or openssl not installed")

    return runner.finish(TOTAL_BUDGET)


if __name__ == "__main__":
    sys.exit(main())
