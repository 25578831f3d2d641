#!/usr/bin/python3
"""Scripted XMPP server for Zeph's session and authentication tests.

Real servers (Prosody, ejabberd) cannot be talked into the odd login paths
the client still has to cope with: a refused STARTTLS, compression before
SASL, the old jabber:iq:auth forms, a token login, a bind that never
completes, forged iq answers, a single-sign-on SASL exchange, SCRAM with
any iteration count. This server plays exactly one such script, picked with
--mode, on plain TCP; with --tls-cert and --tls-key it offers STARTTLS (or,
with --direct-tls, speaks TLS from the first byte).

Startup prints "READY <port>" on stdout; everything else goes to stderr:
one "<- ..." / "-> ..." line per element received / sent, and bare marker
lines for tests to look for: "AUTH-FORM <form>" whenever an old-style login
arrives, "PASSWORD-SEEN <route>" whenever a readable password arrives (SASL
PLAIN, legacy plain text, registration), "TLS-ON" when TLS is up and
"SCRAM-FINAL" when a SCRAM client-final message arrives.
"""

import base64
import binascii
import hashlib
import hmac
import re
import secrets
import ssl
import sys
import threading
import time
import xml.etree.ElementTree as ET
import zlib
from xml.sax.saxutils import escape, quoteattr, unescape

from xmlstream import NAME_RE, TAG_RE, Inflater, ServerConnection, Splitter, server_arguments, serve_forever

MODES = ("starttls-failure", "compress-then-plain", "legacy-token", "legacy-zeroknowledge",
         "legacy-digest", "noaccount", "stall-bind", "iq-spoof", "ntlm",
         "sasl-plain", "legacy-plain", "register", "scram")
# Streams without version='1.0': the client goes straight to jabber:iq:auth.
LEGACY_MODES = ("legacy-token", "legacy-zeroknowledge", "legacy-digest", "noaccount")
# Modes that answer jabber:iq:auth.
IQ_AUTH_MODES = LEGACY_MODES + ("legacy-plain",)

DOMAIN = "localhost"

NS_CLIENT = "jabber:client"
NS_STREAM = "http://etherx.jabber.org/streams"
NS_TLS = "urn:ietf:params:xml:ns:xmpp-tls"
NS_SASL = "urn:ietf:params:xml:ns:xmpp-sasl"
NS_BIND = "urn:ietf:params:xml:ns:xmpp-bind"
NS_SESSION = "urn:ietf:params:xml:ns:xmpp-session"
NS_STANZAS = "urn:ietf:params:xml:ns:xmpp-stanzas"
NS_COMPRESS_FEATURE = "http://jabber.org/features/compress"
NS_COMPRESS = "http://jabber.org/protocol/compress"
NS_IQ_AUTH = "jabber:iq:auth"
NS_IQ_AUTH_FEATURE = "http://jabber.org/features/iq-auth"
NS_IQ_REGISTER = "jabber:iq:register"
NS_REGISTER_FEATURE = "http://jabber.org/features/iq-register"
NS_DATA = "jabber:x:data"

STREAM_END = "</stream:stream>"

ATTR_RE = re.compile(r"""([^\s=/>]+)\s*=\s*("[^"]*"|'[^']*')""")

# Lets elements that arrive on their own be parsed with the namespaces the
# stream header put in scope.
WRAP_OPEN = f"<w xmlns='{NS_CLIENT}' xmlns:stream='{NS_STREAM}'>".encode()
WRAP_CLOSE = b"</w>"

_log_lock = threading.Lock()


def log(msg):
    with _log_lock:
        sys.stderr.write(f"[scripted {time.strftime('%H:%M:%S')}] {msg}\n")
        sys.stderr.flush()


def log_raw(line):
    """A line without prefix, for the markers tests grep for."""
    with _log_lock:
        sys.stderr.write(line + "\n")
        sys.stderr.flush()


def one_line(data):
    if isinstance(data, bytes):
        data = data.decode("utf-8", "replace")
    return data.replace("\r", "\\r").replace("\n", "\\n")


def sha1hex(text):
    return hashlib.sha1(text.encode("utf-8")).hexdigest()


def zero_knowledge_hash(password, token, sequence):
    h = sha1hex(sha1hex(password) + token)
    for _ in range(sequence):
        h = sha1hex(h)
    return h


# --- elements -----------------------------------------------------------------

def parse_element(raw):
    return ET.fromstring(WRAP_OPEN + raw + WRAP_CLOSE)[0]


def tag_attrs(tag):
    """Attributes of a start tag given as bytes or str, unescaped."""
    if isinstance(tag, bytes):
        tag = tag.decode("utf-8", "replace")
    return {k: unescape(v[1:-1], {"&apos;": "'", "&quot;": '"'}) for k, v in ATTR_RE.findall(tag)}


def qname(ns, local):
    return f"{{{ns}}}{local}"


def split_qname(tag):
    if tag.startswith("{"):
        ns, local = tag[1:].split("}", 1)
        return ns, local
    return "", tag


def child_text(el, ns, local):
    c = el.find(qname(ns, local))
    if c is None:
        return None
    return c.text or ""


def retag(raw, attrs):
    """raw with some attributes of its outermost start tag replaced (a value
    of None drops one); everything else stays byte for byte."""
    m = TAG_RE.match(raw)
    start = m.group(0).decode("utf-8")
    name = NAME_RE.match(m.group(0)).group(1).decode("utf-8")
    # Kept in their original quoting and escaping.
    current = dict(ATTR_RE.findall(start))
    for k, v in attrs.items():
        if v is None:
            current.pop(k, None)
        else:
            current[k] = quoteattr(v)
    text = "".join(f" {k}={v}" for k, v in current.items())
    end = "/>" if start.endswith("/>") else ">"
    return f"<{name}{text}{end}".encode("utf-8") + raw[m.end():]


# --- one connection -----------------------------------------------------------

class Connection(ServerConnection):
    def __init__(self, sock, peer, args):
        super().__init__(sock, peer, log)
        self.args = args
        self.mode = args.mode
        self.send_lock = threading.Lock()
        self.closed = False
        self.stream_id = ""
        self.authenticated = False
        self.compressed = False
        self.jid = None
        self.sasl = None          # (mechanism, step) while an exchange is open
        self.timers = []
        self.tls = False

    # transport ----------------------------------------------------------------

    def send(self, *pieces):
        """Sends the pieces in one write, logging each on its own line."""
        with self.send_lock:
            if self.closed:
                return
            data = bytearray()
            for p in pieces:
                b = p.encode("utf-8") if isinstance(p, str) else p
                log(f"{self.peer} -> {one_line(b)}")
                data += b
            if self.comp is not None:
                data = self.comp.compress(bytes(data)) + self.comp.flush(zlib.Z_SYNC_FLUSH)
            self.sock.sendall(data)

    def send_later(self, delay, *pieces):
        def fire():
            try:
                self.send(*pieces)
            except OSError as exc:
                log(f"{self.peer}: delayed send failed: {exc}")
        t = threading.Timer(delay, fire)
        t.daemon = True
        self.timers.append(t)
        t.start()

    # stream level -------------------------------------------------------------

    def start_tls(self):
        self.sock = self.args.tls_context.wrap_socket(self.sock, server_side=True)
        self.tls = True
        log_raw("TLS-ON")

    def run(self):
        if self.args.direct_tls:
            self.start_tls()
        splitter = Splitter()
        while True:
            event = splitter.next()
            if event is None:
                splitter.feed(self.recv())
                continue
            kind, raw = event
            if kind == "open":
                log(f"{self.peer} <- {one_line(raw)}")
                self.on_stream_open(raw)
            elif kind == "close":
                log(f"{self.peer} <- {STREAM_END}")
                self.send(STREAM_END)
                return
            else:
                log(f"{self.peer} <- {one_line(raw)}")
                try:
                    el = parse_element(raw)
                except ET.ParseError as exc:
                    log(f"{self.peer}: element not well-formed: {exc}")
                    self.send("<stream:error><not-well-formed xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
                              "</stream:error>", STREAM_END)
                    return
                outcome = self.on_element(el, raw, splitter)
                if outcome == "stop":
                    return
                if isinstance(outcome, Splitter):
                    splitter = outcome

    def on_stream_open(self, tag):
        attrs = tag_attrs(tag)
        if attrs.get("to") not in (None, DOMAIN):
            log(f"{self.peer}: client addressed {attrs.get('to')!r}, answering as {DOMAIN} anyway")
        self.stream_id = secrets.token_hex(8)
        legacy = self.mode in LEGACY_MODES
        version = "" if legacy else " version='1.0'"
        header = (f"<?xml version='1.0'?><stream:stream xmlns='{NS_CLIENT}' xmlns:stream='{NS_STREAM}' "
                  f"id='{self.stream_id}' from='{DOMAIN}'{version}>")
        if legacy:
            self.send(header)
        else:
            self.send(header, self.features())

    def features(self):
        if self.authenticated:
            return f"<stream:features><bind xmlns='{NS_BIND}'/><session xmlns='{NS_SESSION}'/></stream:features>"
        parts = []
        if self.mode == "starttls-failure" or (self.args.tls_context and not self.tls):
            parts.append(f"<starttls xmlns='{NS_TLS}'/>")
        if self.mode == "compress-then-plain" and not self.compressed:
            parts.append(f"<compression xmlns='{NS_COMPRESS_FEATURE}'><method>zlib</method></compression>")
        if self.mode == "register":
            parts.append(f"<register xmlns='{NS_REGISTER_FEATURE}'/>")
        if self.mode == "legacy-plain":
            parts.append(f"<auth xmlns='{NS_IQ_AUTH_FEATURE}'/>")
        else:
            parts.append(f"<mechanisms xmlns='{NS_SASL}'>"
                         + "".join(f"<mechanism>{m}</mechanism>" for m in self.mechanisms()) + "</mechanisms>")
        return "<stream:features>" + "".join(parts) + "</stream:features>"

    def mechanisms(self):
        if self.mode == "ntlm":
            return ("NTLM", "PLAIN")
        if self.mode == "scram":
            return (self.scram_name(),)
        return ("PLAIN",)

    def scram_name(self):
        return "SCRAM-SHA-256" if self.args.scram_hash == "sha256" else "SCRAM-SHA-1"

    def on_element(self, el, raw, splitter):
        ns, local = split_qname(el.tag)
        if ns == NS_TLS and local == "starttls":
            if self.args.tls_context and not self.tls and splitter.idle():
                self.send(f"<proceed xmlns='{NS_TLS}'/>")
                self.start_tls()
                return Splitter()
            # Without a certificate, refusing ends the stream.
            self.send(f"<failure xmlns='{NS_TLS}'/>", STREAM_END)
            return "stop"
        if ns == NS_COMPRESS and local == "compress":
            return self.on_compress(el, splitter)
        if ns == NS_SASL:
            self.on_sasl(el, local)
            return None
        if ns != NS_CLIENT:
            log(f"{self.peer}: ignoring {el.tag}")
            return None
        if local == "iq":
            self.on_iq(el)
        elif local == "message":
            self.on_message(el, raw)
        elif local == "presence":
            log(f"{self.peer}: presence ignored")
        else:
            log(f"{self.peer}: ignoring {local}")
        return None

    def on_compress(self, el, splitter):
        method = (child_text(el, NS_COMPRESS, "method") or "").strip()
        offered = self.mode == "compress-then-plain" and not self.compressed and not self.authenticated
        if not offered:
            self.send(f"<failure xmlns='{NS_COMPRESS}'><setup-failed/></failure>")
            return None
        if method != "zlib":
            self.send(f"<failure xmlns='{NS_COMPRESS}'><unsupported-method/></failure>")
            return None
        self.send(f"<compressed xmlns='{NS_COMPRESS}'/>")
        pending = splitter.take_rest()
        with self.send_lock:
            self.comp = zlib.compressobj()
        self.decomp = Inflater()
        self.compressed = True
        log(f"{self.peer}: zlib on in both directions")
        return Splitter(self.inflate(pending))

    # SASL ---------------------------------------------------------------------

    def sasl_failure(self, condition):
        self.sasl = None
        self.send(f"<failure xmlns='{NS_SASL}'><{condition}/></failure>")

    def sasl_success(self, who):
        self.sasl = None
        self.authenticated = True
        log(f"{self.peer}: authenticated as {who}")
        self.send(f"<success xmlns='{NS_SASL}'/>")

    def sasl_challenge(self, data):
        text = base64.b64encode(data).decode() if data else "="
        self.send(f"<challenge xmlns='{NS_SASL}'>{text}</challenge>")

    @staticmethod
    def sasl_data(el):
        """None when absent, b"" for "=", bytes otherwise; raises ValueError."""
        text = "".join((el.text or "").split())
        if not text:
            return None
        if text == "=":
            return b""
        return base64.b64decode(text, validate=True)

    def on_sasl(self, el, local):
        if local == "abort":
            self.sasl_failure("aborted")
            return
        if local not in ("auth", "response"):
            log(f"{self.peer}: ignoring SASL {local}")
            return
        if self.authenticated:
            log(f"{self.peer}: SASL after success")
            self.sasl_failure("malformed-request")
            return
        try:
            data = self.sasl_data(el)
        except (ValueError, binascii.Error):
            self.sasl_failure("incorrect-encoding")
            return

        if local == "auth":
            mech = el.get("mechanism", "")
            if self.mode in IQ_AUTH_MODES or mech not in self.mechanisms():
                self.sasl_failure("invalid-mechanism")
                return
            if data is None:
                # No initial response: ask for it with an empty challenge.
                self.sasl = (mech, "initial")
                self.sasl_challenge(b"")
                return
            self.sasl_step(mech, data)
            return

        if self.sasl is None:
            self.sasl_failure("malformed-request")
            return
        mech, step = self.sasl
        if step == "initial":
            self.sasl_step(mech, data or b"")
        elif mech.startswith("SCRAM-"):
            self.scram_final(step, data or b"")
        elif mech == "NTLM":
            token1 = step
            expected = b"client-answer:" + b"server-challenge:" + token1
            if data == expected:
                self.sasl_success(f"{self.args.user} (NTLM)")
            else:
                log(f"{self.peer}: NTLM answer {data!r}, expected {expected!r}")
                self.sasl_failure("not-authorized")

    def sasl_step(self, mech, data):
        """Handles a mechanism's first client message."""
        if mech == "PLAIN":
            parts = data.split(b"\0")
            if len(parts) != 3:
                self.sasl_failure("malformed-request")
                return
            try:
                authzid, authcid, password = (p.decode("utf-8") for p in parts)
            except UnicodeDecodeError:
                self.sasl_failure("malformed-request")
                return
            if password:
                log_raw("PASSWORD-SEEN sasl-plain")
            user = self.args.user
            if authzid not in ("", user, f"{user}@{DOMAIN}"):
                log(f"{self.peer}: PLAIN authzid {authzid!r} refused")
                self.sasl_failure("invalid-authzid")
            elif authcid == user and password == self.args.password:
                self.sasl_success(f"{authcid} (PLAIN)")
            else:
                log(f"{self.peer}: PLAIN credentials {authcid!r} / {password!r} refused")
                self.sasl_failure("not-authorized")
        elif mech == "NTLM":
            self.sasl = ("NTLM", data)
            self.sasl_challenge(b"server-challenge:" + data)
        elif mech.startswith("SCRAM-"):
            self.scram_first(mech, data)

    # SCRAM (RFC 5802), with the iteration count the test asks for ------------

    def scram_digest(self):
        return "sha256" if self.args.scram_hash == "sha256" else "sha1"

    def scram_first(self, mech, data):
        text = data.decode("utf-8", "replace")
        if not text.startswith("n,,"):
            self.sasl_failure("malformed-request")
            return
        bare = text[3:]
        attrs = dict(p.split("=", 1) for p in bare.split(",") if "=" in p)
        salt = secrets.token_bytes(16)
        nonce = attrs.get("r", "") + secrets.token_hex(12)
        server_first = f"r={nonce},s={base64.b64encode(salt).decode()},i={self.args.iterations}"
        self.sasl = (mech, (bare, server_first, salt, nonce))
        self.sasl_challenge(server_first.encode())

    def scram_final(self, state, data):
        log_raw("SCRAM-FINAL")
        bare, server_first, salt, nonce = state
        text = data.decode("utf-8", "replace")
        without_proof, _, proof = text.rpartition(",p=")
        attrs = dict(p.split("=", 1) for p in without_proof.split(",") if "=" in p)
        digest = self.scram_digest()
        try:
            iterations = int(self.args.iterations)
            claimed = base64.b64decode(proof, validate=True)
        except (ValueError, binascii.Error):
            self.sasl_failure("malformed-request")
            return
        salted = hashlib.pbkdf2_hmac(digest, self.args.password.encode(), salt, iterations)
        client_key = hmac.new(salted, b"Client Key", digest).digest()
        stored_key = hashlib.new(digest, client_key).digest()
        auth_message = f"{bare},{server_first},{without_proof}".encode()
        signature = hmac.new(stored_key, auth_message, digest).digest()
        recovered = bytes(a ^ b for a, b in zip(claimed, signature))
        if attrs.get("r") != nonce or not hmac.compare_digest(recovered, client_key):
            self.sasl_failure("not-authorized")
            return
        server_key = hmac.new(salted, b"Server Key", digest).digest()
        verifier = base64.b64encode(hmac.new(server_key, auth_message, digest).digest()).decode()
        self.sasl = None
        self.authenticated = True
        log(f"{self.peer}: authenticated as {self.args.user} ({self.scram_name()}, i={iterations})")
        self.send(f"<success xmlns='{NS_SASL}'>{base64.b64encode(('v=' + verifier).encode()).decode()}</success>")

    # stanzas ------------------------------------------------------------------

    def iq_error(self, el, error):
        to = f" to={quoteattr(self.jid)}" if self.jid else ""
        frm = f" from={quoteattr(el.get('to'))}" if el.get("to") else ""
        self.send(f"<iq type='error' id={quoteattr(el.get('id', ''))}{frm}{to}>{error}</iq>")

    def on_iq(self, el):
        iq_type = el.get("type", "")
        iq_id = el.get("id", "")
        child = el[0] if len(el) else None
        cns, clocal = split_qname(child.tag) if child is not None else ("", "")

        if iq_type not in ("get", "set"):
            log(f"{self.peer}: iq {iq_type} {iq_id!r} noted")
            return
        if cns == NS_IQ_AUTH and clocal == "query" and self.mode in IQ_AUTH_MODES:
            self.on_legacy_auth(iq_type, iq_id, child)
            return
        if cns == NS_IQ_REGISTER and clocal == "query" and iq_type == "set" and self.mode == "register":
            if child_text(child, NS_IQ_REGISTER, "password"):
                log_raw("PASSWORD-SEEN register")
            self.send(f"<iq type='result' id={quoteattr(iq_id)}/>")
            return
        if cns == NS_BIND and clocal == "bind" and iq_type == "set" and self.mode not in IQ_AUTH_MODES:
            self.on_bind(el, iq_id, child)
            return
        if cns == NS_SESSION and clocal == "session" and iq_type == "set":
            self.send(f"<iq type='result' id={quoteattr(iq_id)}/>")
            return
        if (self.mode == "iq-spoof" and self.jid and iq_type == "get"
                and el.get("to") in (None, "", DOMAIN) and child is not None):
            self.spoof(iq_id, cns)
            return
        self.iq_error(el, f"<error type='cancel'><service-unavailable xmlns='{NS_STANZAS}'/></error>")

    def on_bind(self, el, iq_id, child):
        if not self.authenticated:
            self.iq_error(el, f"<error type='auth'><not-authorized xmlns='{NS_STANZAS}'/></error>")
            return
        resource = (child_text(child, NS_BIND, "resource") or "").strip() or f"zeph-{secrets.token_hex(4)}"
        jid = f"{self.args.user}@{DOMAIN}/{resource}"
        if self.mode == "stall-bind":
            log(f"{self.peer}: leaving bind {iq_id!r} unanswered on purpose")
            return
        self.jid = jid
        self.send(f"<iq type='result' id={quoteattr(iq_id)}><bind xmlns='{NS_BIND}'>"
                  f"<jid>{escape(jid)}</jid></bind></iq>")

    def spoof(self, iq_id, ns):
        to = quoteattr(self.jid)
        self.send(f"<iq type='result' id={quoteattr(iq_id)} from='evil@{DOMAIN}/x' to={to}>"
                  f"<query xmlns='forged'/></iq>")
        self.send_later(0.1, f"<iq type='result' id={quoteattr(iq_id)} from='{DOMAIN}' to={to}>"
                             f"<query xmlns={quoteattr(ns)}/></iq>")

    def on_message(self, el, raw):
        if self.mode != "iq-spoof":
            log(f"{self.peer}: message ignored")
            return
        if not self.jid:
            log(f"{self.peer}: message before bind ignored")
            return
        self.send(retag(raw, {"from": el.get("to") or DOMAIN, "to": self.jid}))

    # jabber:iq:auth -------------------------------------------------------------

    def legacy_error(self, iq_id, code, etype, condition, with_query=False):
        query = f"<query xmlns='{NS_IQ_AUTH}'/>" if with_query else ""
        self.send(f"<iq type='error' id={quoteattr(iq_id)}>{query}<error code='{code}' type='{etype}'>"
                  f"<{condition} xmlns='{NS_STANZAS}'/></error></iq>")

    def on_legacy_auth(self, iq_type, iq_id, query):
        user = self.args.user
        if iq_type == "get":
            if self.mode == "noaccount":
                self.legacy_error(iq_id, 401, "auth", "not-authorized", with_query=True)
                return
            asked = (child_text(query, NS_IQ_AUTH, "username") or "").strip()
            name = escape(asked or user)
            if self.mode == "legacy-token":
                fields = "<username/><password/><resource/>"
            elif self.mode == "legacy-plain":
                fields = f"<username>{name}</username><password/><resource/>"
            elif self.mode == "legacy-zeroknowledge":
                fields = (f"<username>{name}</username><password/><digest/>"
                          f"<sequence>{self.args.sequence}</sequence><token>{escape(self.args.token)}</token>"
                          f"<resource/>")
            else:
                fields = f"<username>{name}</username><password/><digest/><resource/>"
            self.send(f"<iq type='result' id={quoteattr(iq_id)}><query xmlns='{NS_IQ_AUTH}'>{fields}</query></iq>")
            return

        username = child_text(query, NS_IQ_AUTH, "username")
        resource = (child_text(query, NS_IQ_AUTH, "resource") or "").strip()
        password = child_text(query, NS_IQ_AUTH, "password")
        digest = child_text(query, NS_IQ_AUTH, "digest")
        hashed = child_text(query, NS_IQ_AUTH, "hash")
        if hashed is not None:
            form = "hash"
        elif digest is not None:
            form = "digest"
        elif password is not None:
            form = "password"
        else:
            form = "none"
        log_raw(f"AUTH-FORM {form}")
        if form == "password" and password:
            log_raw("PASSWORD-SEEN legacy")

        if self.mode == "noaccount":
            self.legacy_error(iq_id, 401, "auth", "not-authorized")
            return
        if not resource:
            self.legacy_error(iq_id, 406, "modify", "not-acceptable")
            return

        if self.mode == "legacy-token":
            # The account comes from the token, so the username may be left out.
            if form == "password" and password == self.args.password:
                jid = f"{self.args.token_user}@{DOMAIN}/{resource}"
                self.jid = jid
                self.authenticated = True
                log(f"{self.peer}: token login as {jid}")
                self.send(f"<iq type='result' id={quoteattr(iq_id)}><query xmlns='{NS_IQ_AUTH}'>"
                          f"<tokenauth xmlns={quoteattr(self.args.token_ns)}><x xmlns='{NS_DATA}' type='result'>"
                          f"<field var='jid'><value>{escape(jid)}</value></field></x></tokenauth>"
                          f"</query></iq>")
            else:
                self.legacy_error(iq_id, 401, "auth", "not-authorized")
            return

        if username is None or not username.strip():
            self.legacy_error(iq_id, 406, "modify", "not-acceptable")
            return
        ok = False
        if username.strip() == user:
            pw = self.args.password
            if form == "hash":
                # Only meaningful where a token and sequence were handed out.
                ok = (self.mode == "legacy-zeroknowledge" and self.args.sequence.isdigit() and hashed.strip().lower()
                      == zero_knowledge_hash(pw, self.args.token, int(self.args.sequence)))
            elif form == "digest":
                ok = digest.strip().lower() == sha1hex(self.stream_id + pw)
            elif form == "password":
                ok = password == pw
        if not ok:
            log(f"{self.peer}: {form} login for {username!r} refused")
            self.legacy_error(iq_id, 401, "auth", "not-authorized")
            return
        self.jid = f"{user}@{DOMAIN}/{resource}"
        self.authenticated = True
        log(f"{self.peer}: {form} login as {self.jid}")
        self.send(f"<iq type='result' id={quoteattr(iq_id)}><query xmlns='{NS_IQ_AUTH}'><form>{form}</form>"
                  f"</query></iq>")

    def close(self):
        # A delayed answer must not go out after the stream has ended.
        for t in self.timers:
            t.cancel()
        with self.send_lock:
            self.closed = True


def main():
    parser = server_arguments("scripted XMPP login server for Zeph's tests", MODES)
    parser.add_argument("--user", default="user")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--token-ns", default="urn:zeph:tokenauth",
                        help="namespace of the token-login answer (legacy-token)")
    parser.add_argument("--token-user", default="tokenuser",
                        help="account the token login resolves to (legacy-token)")
    parser.add_argument("--sequence", default="3",
                        help="legacy-zeroknowledge sequence, sent as given (need not be a number)")
    parser.add_argument("--token", default="3D2B4F5C", help="legacy-zeroknowledge token")
    parser.add_argument("--iterations", default="4096", help="scram: iteration count, sent as given")
    parser.add_argument("--scram-hash", choices=("sha1", "sha256"), default="sha1")
    parser.add_argument("--tls-cert", help="PEM certificate: offer STARTTLS")
    parser.add_argument("--tls-key", help="PEM private key of --tls-cert")
    parser.add_argument("--direct-tls", action="store_true", help="TLS from the first byte (needs --tls-cert)")
    args = parser.parse_args()
    args.tls_context = None
    if args.tls_cert:
        args.tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        args.tls_context.load_cert_chain(args.tls_cert, args.tls_key)
    elif args.direct_tls:
        parser.error("--direct-tls needs --tls-cert")
    serve_forever(args, log, lambda sock, peer: Connection(sock, peer, args))


if __name__ == "__main__":
    main()
