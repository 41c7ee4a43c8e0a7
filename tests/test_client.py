"""The pooled client against our own server on all three transports (and
through a relay that cuts every byte stream into 1-50 octet pieces), against
servers written here to misbehave on purpose, through a proxy written here,
and under httpx as its transport."""

import asyncio
import base64
import contextlib
import hashlib
import socket
import ssl
import time

import httpx
import pytest

import vintrel.httpx
from conftest import skip_sanitized
from test_server_peers import LIMITS, UP, Harness, app, certs, pattern_sha, relay, sha, srv  # noqa: F401 (fixtures)
from vintrel.aio.tls import server_context
from vintrel.server import Config, Limits, Server
from vintrel.client import (
    BodyTooLarge,
    Client,
    ClientError,
    ConnectionClosed,
    ConnectTimeout,
    PoolLimits,
    PoolTimeout,
    ProtocolError,
    ProxyError,
    ReadTimeout,
    Timeout,
)
from wire import frame

T = 20.0
TRANSPORTS = ["h1", "h2c", "tls"]
VERSION = {"h1": "1.1", "h2c": "2", "tls": "2"}


def client(transport, certs, **kw):
    ctx = ssl.create_default_context(cafile=str(certs[0]))
    ctx.set_alpn_protocols(["h2", "http/1.1"])
    return Client(http2_prior_knowledge=transport == "h2c", ssl=ctx, trust_env=False, **kw)


def url(transport, port, path):
    return f"{'https' if transport == 'tls' else 'http'}://127.0.0.1:{port}{path}"


@contextlib.contextmanager
def harness():
    """A background loop, closed with everything on it at the end."""
    h = Harness()
    try:
        yield h
    finally:
        async def cancel_the_rest():
            me = asyncio.current_task()
            rest = [t for t in asyncio.all_tasks() if t is not me]
            for t in rest:
                t.cancel()
            await asyncio.gather(*rest, return_exceptions=True)

        h.run(cancel_the_rest())
        h.loop.call_soon_threadsafe(h.loop.stop)
        h.thread.join(T)
        h.loop.close()


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, T))


async def pieces(data, size=7001):
    for at in range(0, len(data), size):
        await asyncio.sleep(0)
        yield data[at:at + size]


# ------------------------------------------------------------ our server

@pytest.mark.parametrize("transport", TRANSPORTS)
def test_exchanges_whole_streamed_and_concurrent(srv, certs, transport):
    """Bodies both ways by hash, bytes or streamed, read whole or by piece,
    trailers where the transport carries them, 24 requests at once."""
    port = srv.ports[transport]

    async def go():
        async with client(transport, certs, limits=PoolLimits(max_connections=4)) as c:
            r = await c.request("POST", url(transport, port, "/echo?n=200000"), content=UP,
                                headers={"te": "trailers"})
            assert (r.status, r.http_version) == (200, VERSION[transport])
            assert (r.headers["x-sha256"], sha(await r.read())) == (sha(UP).encode(), pattern_sha(200000))
            if transport != "h1":
                assert r.trailers["x-body-sha256"] == pattern_sha(200000).encode()
            r = await c.request("PUT", url(transport, port, "/echo?n=70000"), content=pieces(UP))
            got = hashlib.sha256()
            async for chunk in r.aiter_bytes():
                got.update(chunk)
            assert (r.headers["x-sha256"], got.hexdigest()) == (sha(UP).encode(), pattern_sha(70000))

            async def one(i):
                r = await c.get(url(transport, port, f"/echo?n={i * 1000}"))
                return sha(await r.read()) == pattern_sha(i * 1000)

            assert all(await asyncio.gather(*(one(i) for i in range(24))))
            routes = list(c._pool.routes.values())
            assert len(routes) == 1 and len(routes[0].conns) == (4 if transport == "h1" else 1)

    run(go())


@skip_sanitized
@pytest.mark.parametrize("transport", TRANSPORTS)
def test_bodies_survive_any_cut(srv, certs, transport):
    with relay(srv, srv.ports[transport], seed=3 + len(transport)) as (port, cuts):
        async def go():
            async with client(transport, certs) as c:
                r = await c.post(url(transport, port, "/echo?n=250000"), content=pieces(UP, 3000))
                return r.status, r.headers["x-sha256"], sha(await r.read())

        assert run(go()) == (200, sha(UP).encode(), pattern_sha(250000))
    assert cuts[0] > (len(UP) + 250000) / 50


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_early_413_reaches_an_upload(srv, certs, transport):
    """The server refuses the body before it is sent whole: the answer is
    the response, not a failure, and the upload stops."""
    port = srv.ports[transport]
    big = UP * 4  # past the server's 512 KiB limit

    async def go():
        async with client(transport, certs) as c:
            r = await c.post(url(transport, port, "/echo"), content=pieces(big, 16384))
            await r.read()
            return r.status

    assert run(go()) == 413


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_idle_close_and_restart_go_to_a_fresh_connection(certs, transport):
    """The server closes idle connections after 1 s, then stops and starts
    again on the same port: every request still succeeds."""
    ctx = server_context(*certs, ["h2", "http/1.1"]) if transport == "tls" else None
    with harness() as h:
        _idle_close_and_restart(h, ctx, certs, transport)


def _idle_close_and_restart(h, ctx, certs, transport):
    def start(port):
        server = Server(app, Config(port=port, access_log=False, limits=LIMITS, ssl_context=ctx))
        sock = server.bind()
        done = asyncio.run_coroutine_threadsafe(server.serve(sock, install_signals=False), h.loop)
        return server, sock.getsockname()[1], done

    server, port, done = start(0)

    async def go():
        async with client(transport, certs, limits=PoolLimits(keepalive_expiry=None)) as c:
            target = url(transport, port, "/echo?n=10")
            assert (await c.get(target)).status == 200
            await asyncio.sleep(1.4)  # past the server's keep-alive timeout
            assert (await c.get(target)).status == 200
            await asyncio.to_thread(h.stop, server, done)
            nonlocal_started.append(await asyncio.to_thread(start, port))
            assert (await c.get(target)).status == 200

    nonlocal_started = []
    try:
        run(go())
    finally:
        for server, _, done in nonlocal_started or [(server, port, done)]:
            h.stop(server, done)


# ------------------------------------------------- servers that misbehave

@contextlib.contextmanager
def raw_server(handler):
    """A TCP server on a background loop; handler(reader, writer) per connection."""
    with harness() as h:
        srv = h.run(asyncio.start_server(handler, "127.0.0.1", 0))
        try:
            yield srv.sockets[0].getsockname()[1]
        finally:
            h.call(srv.close)


async def read_head(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    return head


def test_h1_keep_alive_closed_by_the_server_is_retried_for_idempotent_requests():
    """The server answers one request per connection but says keep-alive,
    then closes when the next arrives: a GET goes again on a fresh
    connection, a POST fails, as the server may have seen it."""
    conns = []

    async def handler(reader, writer):
        conns.append(1)
        with contextlib.closing(writer):
            await read_head(reader)
            writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok")
            await read_head(reader)

    with raw_server(handler) as port:
        async def go():
            async with Client(trust_env=False) as c:
                for _ in range(3):
                    assert await (await c.get(f"http://127.0.0.1:{port}/")).read() == b"ok"
                with pytest.raises(ConnectionClosed):
                    await c.post(f"http://127.0.0.1:{port}/", content=b"x")

        run(go())
    assert len(conns) == 3  # each GET after the first was sent twice: once to a closing connection


H2_SETTINGS = frame(4, 0, 0, b"")


def h2_server(respond):
    """A raw HTTP/2 server: SETTINGS, then respond(stream_id) -> frames for
    each request HEADERS it reads."""
    import hpack

    async def handler(reader, writer):
        with contextlib.closing(writer):
            await serve(reader, writer)

    async def serve(reader, writer):
        enc = hpack.Encoder()
        writer.write(H2_SETTINGS)
        await reader.readexactly(24)
        buf = b""
        while True:
            data = await reader.read(65536)
            if not data:
                break
            buf += data
            while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
                n = int.from_bytes(buf[:3], "big")
                kind, flags, sid = buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
                buf = buf[9 + n:]
                if kind == 4 and not flags & 1:
                    writer.write(frame(4, 1, 0, b""))
                if kind == 1:
                    writer.write(respond(sid, enc))
    return handler


def headers_frame(enc, sid, status, fields=(), end=False):
    block = enc.encode([(":status", str(status))] + list(fields))
    return frame(1, 4 | (1 if end else 0), sid, block)


@pytest.mark.parametrize("case", ["short", "long", "early-rst", "refused-then-ok"])
def test_h2_responses_checked(case):
    seen = []

    def respond(sid, enc):
        seen.append(sid)
        if case == "short":
            return headers_frame(enc, sid, 200, [("content-length", "10")]) + frame(0, 1, sid, b"12345")
        if case == "long":
            return headers_frame(enc, sid, 200, [("content-length", "3")]) + frame(0, 1, sid, b"12345")
        if case == "early-rst":  # a complete answer, then "stop sending"
            return (headers_frame(enc, sid, 413, [("content-length", "2")]) + frame(0, 1, sid, b"no")
                    + frame(3, 0, sid, (0).to_bytes(4, "big")))
        if len(seen) == 1:  # REFUSED_STREAM: not processed, safe to send again
            return frame(3, 0, sid, (7).to_bytes(4, "big"))
        return headers_frame(enc, sid, 200, [("content-length", "2")]) + frame(0, 1, sid, b"ok")

    with raw_server(h2_server(respond)) as port:
        async def go():
            async with Client(http2_prior_knowledge=True, trust_env=False) as c:
                r = await c.request("POST" if case == "early-rst" else "GET", f"http://127.0.0.1:{port}/",
                                    content=pieces(UP) if case == "early-rst" else None)
                return r.status, await r.read()

        if case in ("short", "long"):
            with pytest.raises(ProtocolError):
                run(go())
        else:
            assert run(go()) == ((413, b"no") if case == "early-rst" else (200, b"ok"))


def test_h2_goaway_sends_new_requests_to_a_fresh_connection():
    """GOAWAY(NO_ERROR, last stream 1) after the first response: a request
    opened above it (never processed) and later ones go to a new connection."""
    conns = []

    def respond(sid, enc):
        out = headers_frame(enc, sid, 200, [("content-length", "2")]) + frame(0, 1, sid, b"ok")
        if sid == 1:
            out += frame(7, 0, 0, (1).to_bytes(4, "big") + (0).to_bytes(4, "big"))
        return out

    handler = h2_server(respond)

    async def counting(reader, writer):
        conns.append(1)
        await handler(reader, writer)

    with raw_server(counting) as port:
        async def go():
            async with Client(http2_prior_knowledge=True, trust_env=False) as c:
                for _ in range(3):
                    assert await (await c.get(f"http://127.0.0.1:{port}/")).read() == b"ok"

        run(go())
    assert len(conns) == 3


@pytest.mark.parametrize("tls", [False, True])
def test_timeouts_are_prompt_and_distinct(tls, certs):
    """A server that never answers: ReadTimeout after the read limit, and an
    outer asyncio.timeout as promptly, over TLS too (no wait for a TLS
    shutdown); a TLS server that never handshakes: ConnectTimeout."""
    async def silent(reader, writer):
        with contextlib.closing(writer):
            await reader.read(65536)
            await asyncio.sleep(30)

    ctx = server_context(*certs, ["http/1.1"]) if tls else None
    with harness() as h:
        srv = h.run(asyncio.start_server(silent, "127.0.0.1", 0, ssl=ctx))
        target = f"{'https' if tls else 'http'}://127.0.0.1:{srv.sockets[0].getsockname()[1]}/"

        async def go():
            async with client("tls" if tls else "h1", certs, timeout=Timeout(read=0.3)) as c:
                t = time.monotonic()
                with pytest.raises(ReadTimeout):
                    await c.get(target)
                with pytest.raises(TimeoutError):
                    async with asyncio.timeout(0.3):
                        await c.get(target)
                return time.monotonic() - t

        assert run(go()) < 2.0
        if tls:  # TCP only: the handshake never ends
            plain = h.run(asyncio.start_server(silent, "127.0.0.1", 0))
            port = plain.sockets[0].getsockname()[1]

            async def connect():
                async with client("tls", certs, timeout=Timeout(connect=0.3)) as c:
                    await c.get(f"https://127.0.0.1:{port}/")

            with pytest.raises(ConnectTimeout):
                run(connect())
            h.call(plain.close)
        h.call(srv.close)


def test_pool_limit_waits_then_times_out(srv, certs):
    async def go():
        async with client("h1", certs, limits=PoolLimits(max_connections=1), timeout=Timeout(pool=0.3)) as c:
            held = await c.get(url("h1", srv.port, "/echo?n=100000"))  # body not read: holds the connection
            with pytest.raises(PoolTimeout):
                await c.get(url("h1", srv.port, "/echo?n=1"))
            waiter = asyncio.create_task(c.get(url("h1", srv.port, "/echo?n=1")))
            await asyncio.sleep(0.05)
            await held.read()  # frees the connection for the waiter
            return (await waiter).status

    assert run(go()) == 200


@pytest.mark.parametrize("transport", ["h1", "h2c"])
def test_body_cap_and_streamed_credit(srv, certs, transport):
    """read() stops at max_body_size; a streamed body read slowly is held
    back by flow control (HTTP/2) or by reading (HTTP/1.1), not buffered."""
    async def go():
        async with client(transport, certs, max_body_size=100_000, stream_buffer=65536) as c:
            r = await c.get(url(transport, srv.port, "/echo?n=300000"))
            with pytest.raises(BodyTooLarge):
                await r.read()
            r = await c.get(url(transport, srv.port, "/echo?n=3000000"))
            got, held = hashlib.sha256(), 0
            async for chunk in r.aiter_bytes():
                got.update(chunk)
                await asyncio.sleep(0.001)
                held = max(held, sum(map(len, r._channel.chunks)))
            return got.hexdigest(), held

    digest, held = run(go())
    assert digest == pattern_sha(3000000)
    assert held < 65536 + 300_000  # the window plus what the socket buffers hold


# ---------------------------------------------------------------- proxies

@contextlib.contextmanager
def proxy_server(credentials=None):
    """An HTTP proxy written here: absolute-form requests forwarded, CONNECT
    tunnelled; it records what it saw."""
    seen = []

    async def pipe(reader, writer):
        with contextlib.suppress(OSError):
            while data := await reader.read(65536):
                writer.write(data)
                await writer.drain()
        writer.close()

    async def handler(reader, writer):
        with contextlib.closing(writer):
            await proxy(reader, writer)

    async def proxy(reader, writer):
        head = (await reader.readuntil(b"\r\n\r\n")).decode()
        line, *fields = head.split("\r\n")
        method, target, _ = line.split(" ")
        auth = next((f.split(": ", 1)[1] for f in fields if f.lower().startswith("proxy-authorization:")), None)
        seen.append((method, target, auth))
        if credentials and auth != "Basic " + base64.b64encode(credentials.encode()).decode():
            writer.write(b"HTTP/1.1 407 Proxy Authentication Required\r\ncontent-length: 0\r\n\r\n")
            return
        if method == "CONNECT":
            host, port = target.rsplit(":", 1)
            r2, w2 = await asyncio.open_connection(host, int(port))
            writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        else:
            rest = target.split("://", 1)[1]
            hostport, path = rest.split("/", 1)
            host, port = hostport.rsplit(":", 1)
            r2, w2 = await asyncio.open_connection(host, int(port))
            w2.write(head.replace(target, "/" + path, 1).encode())
        with contextlib.closing(w2):
            await asyncio.gather(pipe(reader, w2), pipe(r2, writer))

    with raw_server(handler) as port:
        yield port, seen


@pytest.mark.parametrize("transport", ["h1", "tls"])
def test_proxy_from_the_environment_with_credentials(srv, certs, transport, monkeypatch):
    with proxy_server("user:p@ss") as (pport, seen):
        monkeypatch.setenv("HTTP_PROXY", f"http://user:p%40ss@127.0.0.1:{pport}")
        monkeypatch.setenv("HTTPS_PROXY", f"http://user:p%40ss@127.0.0.1:{pport}")
        monkeypatch.delenv("NO_PROXY", raising=False)
        monkeypatch.delenv("no_proxy", raising=False)
        ctx = ssl.create_default_context(cafile=str(certs[0]))
        ctx.set_alpn_protocols(["h2", "http/1.1"])

        async def go(**kw):
            async with Client(ssl=ctx, **kw) as c:
                r = await c.get(url(transport, srv.ports[transport], "/echo?n=5000"))
                return r.http_version, sha(await r.read())

        assert run(go()) == (VERSION[transport], pattern_sha(5000))
        method, target, auth = seen[-1]
        assert auth == "Basic " + base64.b64encode(b"user:p@ss").decode()
        if transport == "tls":
            assert (method, target) == ("CONNECT", f"127.0.0.1:{srv.tls_port}")
        else:
            assert (method, target) == ("GET", f"http://127.0.0.1:{srv.port}/echo?n=5000")
        count = len(seen)
        assert run(go(trust_env=False))[1] == pattern_sha(5000)
        assert len(seen) == count  # direct
        monkeypatch.setenv("HTTPS_PROXY", f"http://127.0.0.1:{pport}")
        if transport == "tls":
            with pytest.raises(ProxyError):
                run(go())


# ------------------------------------------------------------------ httpx

@pytest.mark.parametrize("transport", TRANSPORTS)
def test_httpx_on_our_transport(srv, certs, transport):
    ctx = ssl.create_default_context(cafile=str(certs[0]))
    ctx.set_alpn_protocols(["h2", "http/1.1"])
    port = srv.ports[transport]

    async def go():
        t = vintrel.httpx.AsyncTransport(verify=ctx, http2_prior_knowledge=transport == "h2c")
        async with httpx.AsyncClient(transport=t) as c:
            r = await c.post(url(transport, port, "/echo?n=100000"), content=UP)
            assert (r.status_code, r.http_version) == (200, "HTTP/" + VERSION[transport].replace("1.1", "1.1"))
            assert (r.headers["x-sha256"], sha(r.content)) == (sha(UP), pattern_sha(100000))
            async with c.stream("PUT", url(transport, port, "/echo?n=90000"), content=pieces(UP)) as r:
                got = hashlib.sha256()
                async for chunk in r.aiter_bytes():
                    got.update(chunk)
            assert (r.headers["x-sha256"], got.hexdigest()) == (sha(UP), pattern_sha(90000))
            r = await c.get(url(transport, port, "/star/hello"))
            assert r.json()["started"] is True
            with pytest.raises(httpx.ReadTimeout):
                await c.get(url(transport, port, "/echo?delay=1"), timeout=0.2)

    run(go())


def test_errors_share_one_root():
    for exc in (BodyTooLarge, ConnectTimeout, PoolTimeout, ProtocolError, ProxyError, ReadTimeout, ConnectionClosed):
        assert issubclass(exc, ClientError)
    assert issubclass(ReadTimeout, TimeoutError) and issubclass(ProxyError, ConnectionError)
    with pytest.raises(ClientError):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        run(Client(trust_env=False).get(f"http://127.0.0.1:{port}/"))


def test_a_failing_body_iterable_fails_its_request(srv, certs):
    """The caller's own exception comes back from request(); the
    connection is not left holding a half-sent body."""
    async def broken():
        yield b"x" * 1000
        raise LookupError("no more")

    async def go():
        async with client("h1", certs) as c:
            with pytest.raises(LookupError):
                await c.post(url("h1", srv.port, "/echo"), content=broken())
            assert (await c.get(url("h1", srv.port, "/echo?n=3"))).status == 200

    run(go())


@pytest.mark.parametrize("max_connections", [1, 3])
def test_h2_streams_past_the_server_limit_wait_or_open_a_connection(max_connections):
    """The server allows 4 streams a connection: 20 requests at once use
    no more streams than that on each of at most max_connections
    connections, and all succeed."""
    with harness() as h:
        server = Server(app, Config(port=0, access_log=False, limits=Limits(max_concurrent_streams=4)))
        sock = server.bind()
        done = asyncio.run_coroutine_threadsafe(server.serve(sock, install_signals=False), h.loop)
        port = sock.getsockname()[1]

        async def go():
            async with Client(http2_prior_knowledge=True, trust_env=False,
                              limits=PoolLimits(max_connections=max_connections)) as c:
                async def one(i):
                    r = await c.get(f"http://127.0.0.1:{port}/echo?n={i}&delay=0.05")
                    return len(await r.read())

                sizes = await asyncio.gather(*(one(i) for i in range(20)))
                conns = next(iter(c._pool.routes.values())).conns
                return sizes, len(conns)

        try:
            sizes, conns = run(go())
        finally:
            h.stop(server, done)
    assert sizes == list(range(20)) and conns == max_connections


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_the_client_on_uvloop(srv, certs, transport):
    """The same glue on uvloop's transports (TLS and start_tls included)."""
    uvloop = pytest.importorskip("uvloop")
    port = srv.ports[transport]

    async def go():
        async with client(transport, certs) as c:
            r = await c.post(url(transport, port, "/echo?n=100000"), content=pieces(UP))
            return r.http_version, r.headers["x-sha256"], sha(await r.read())

    loop = uvloop.new_event_loop()
    try:
        got = loop.run_until_complete(asyncio.wait_for(go(), T))
    finally:
        loop.close()
    assert got == (VERSION[transport], sha(UP).encode(), pattern_sha(100000))
