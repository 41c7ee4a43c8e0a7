"""HTTP/1 against h11 and httptools: the same work in the same run.

    python bench/bench_h1.py [--rounds N]

Parsing: a ~450-byte response head with 10 fields (a 304, so that no body
follows) and a browser-like ~600-byte request head with 12 fields. We and
httptools parse message after message on one keep-alive connection; h11's
state machine needs a new connection per exchange, whose making (and the
request it answers) is timed apart and taken off. httptools collects the
fields through its callbacks into a list of pairs, which is what our
HeaderMap holds; a second line adds reading every field of ours back.
Serializing: a request head and a response head with 8 fields; h11 builds
its event (it validates the headers there), we take a HeaderMap built once
(a second line adds building the map to every call). Chunked decoding: a
4 MiB body in 16 KiB chunks, received in 16 KiB reads.

The sides alternate round by round so that machine noise falls on all of
them; each line prints the best time per operation and our speed-up over
each peer (higher is better).
"""

import argparse
import time

import h11
import httptools

from vintrel._vintrel import H1BodyDecoder, H1Codec, HeaderMap

RESPONSE = (
    b"HTTP/1.1 304 Not Modified\r\n"
    b"Date: Tue, 08 Dec 2026 06:38:00 GMT\r\n"
    b"Server: nginx/1.25.3\r\n"
    b"Content-Type: text/html; charset=utf-8\r\n"
    b"Content-Length: 51234\r\n"
    b"Connection: keep-alive\r\n"
    b"Cache-Control: private, max-age=0, must-revalidate\r\n"
    b"ETag: \"5f8a3b2c-c822-4a1e-9d6f-7b3e2a1c0d9e\"\r\n"
    b"Last-Modified: Mon, 07 Dec 2026 18:22:41 GMT\r\n"
    b"Set-Cookie: session=8f14e45fceea167a5a36dedd4bea2543; Path=/; HttpOnly; Secure; SameSite=Lax\r\n"
    b"Strict-Transport-Security: max-age=63072000; includeSubDomains; preload\r\n"
    b"\r\n"
)

REQUEST = (
    b"GET /articles/2026/12/http-parsing-at-speed?ref=front&utm_source=feed HTTP/1.1\r\n"
    b"Host: www.example.com\r\n"
    b"Connection: keep-alive\r\n"
    b"Cache-Control: max-age=0\r\n"
    b"sec-ch-ua: \"Chromium\";v=\"131\", \"Not_A Brand\";v=\"24\"\r\n"
    b"sec-ch-ua-mobile: ?0\r\n"
    b"Upgrade-Insecure-Requests: 1\r\n"
    b"User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0 Safari/537.36\r\n"
    b"Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    b"Sec-Fetch-Site: same-origin\r\n"
    b"Accept-Encoding: gzip, deflate, br, zstd\r\n"
    b"Accept-Language: en-GB,en;q=0.9\r\n"
    b"Cookie: _ga=GA1.2.1234567890.1700000000; theme=dark\r\n"
    b"\r\n"
)

FIELDS = [
    ("Host", "api.example.com"),
    ("User-Agent", "client/2.1"),
    ("Accept", "application/json"),
    ("Accept-Encoding", "gzip, deflate"),
    ("Authorization", "Bearer 9f86d081884c7d659a2feaa0c55ad015"),
    ("Content-Type", "application/json"),
    ("X-Request-Id", "4b1c5e9a-2f6d-4e1a-8c3b-7d2e9f0a1b2c"),
    ("Cache-Control", "no-cache"),
]
REQUEST_LINE = ("POST", "/v1/items?limit=50")
RESPONSE_FIELDS = [("Content-Type", "application/json"), ("Server", "bench"), ("Cache-Control", "no-store"),
                   ("X-Request-Id", "4b1c5e9a"), ("Vary", "Accept-Encoding"), ("ETag", '"abc"'),
                   ("Date", "Tue, 08 Dec 2026 06:38:00 GMT"), ("Connection", "keep-alive")]

CHUNK = 16 * 1024
BODY_SIZE = 4 * 1024 * 1024
CHUNKED_BODY = b"".join(b"%X\r\n" % CHUNK + bytes([i % 251]) * CHUNK + b"\r\n" for i in range(BODY_SIZE // CHUNK))
CHUNKED_BODY += b"0\r\n\r\n"
READS = [CHUNKED_BODY[i:i + CHUNK] for i in range(0, len(CHUNKED_BODY), CHUNK)]
CHUNKED_HEAD = b"POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
H11_REQUEST_FOR_RESPONSE = h11.Request(method="GET", target="/", headers=[("Host", "a")])


# ---------------------------------------------------------------- parsing

OUR_CLIENT = H1Codec()
OUR_SERVER = H1Codec()


def ours_response():
    return OUR_CLIENT.receive_head(RESPONSE)


def ours_response_read():
    return OUR_CLIENT.receive_head(RESPONSE).headers.items()


def h11_response_setup():
    conn = h11.Connection(h11.CLIENT)
    conn.send(H11_REQUEST_FOR_RESPONSE)
    return conn


def h11_response():
    conn = h11_response_setup()
    conn.receive_data(RESPONSE)
    return conn.next_event()


class Collect:
    """httptools protocol object: the fields as (name, value) pairs."""

    __slots__ = ("fields", "url", "body")

    def __init__(self):
        self.fields = []
        self.body = 0

    def on_message_begin(self):
        self.fields = []

    def on_header(self, name, value):
        self.fields.append((name, value))

    def on_url(self, url):
        self.url = url

    def on_body(self, data):
        self.body += len(data)


HT_CLIENT = httptools.HttpResponseParser(Collect())
HT_SERVER = httptools.HttpRequestParser(Collect())


def httptools_response():
    HT_CLIENT.feed_data(RESPONSE)


def ours_request():
    return OUR_SERVER.receive_request_head(REQUEST)


def ours_request_read():
    return OUR_SERVER.receive_request_head(REQUEST).headers.items()


def h11_request():
    conn = h11.Connection(h11.SERVER)
    conn.receive_data(REQUEST)
    return conn.next_event()


def httptools_request():
    HT_SERVER.feed_data(REQUEST)


# ---------------------------------------------------------------- serializing

MAP = HeaderMap(FIELDS)
RESPONSE_MAP = HeaderMap(RESPONSE_FIELDS)
OUR_CODEC = H1Codec()
H11_FIELDS = [(n, v) for n, v in FIELDS] + [("Content-Length", "100")]
H11_RESPONSE_FIELDS = RESPONSE_FIELDS + [("Content-Length", "100")]


def ours_serialize_request():
    return OUR_CODEC.serialize_request(*REQUEST_LINE, MAP, content_length=100)


def ours_serialize_request_map():
    return OUR_CODEC.serialize_request(*REQUEST_LINE, HeaderMap(FIELDS), content_length=100)


def h11_serialize_request():
    conn = h11.Connection(h11.CLIENT)
    return conn.send(h11.Request(method=REQUEST_LINE[0], target=REQUEST_LINE[1], headers=H11_FIELDS))


def h11_client():
    return h11.Connection(h11.CLIENT)


def ours_serialize_response():
    return OUR_CODEC.serialize_response(200, RESPONSE_MAP, content_length=100)


def ours_serialize_response_map():
    return OUR_CODEC.serialize_response(200, HeaderMap(RESPONSE_FIELDS), content_length=100)


def h11_server():
    conn = h11.Connection(h11.SERVER)
    conn.receive_data(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
    conn.next_event()
    return conn


def h11_serialize_response():
    return h11_server().send(h11.Response(status_code=200, headers=H11_RESPONSE_FIELDS))


# ---------------------------------------------------------------- chunked body

def ours_chunked():
    d = H1BodyDecoder("chunked")
    total = 0
    for piece in READS:
        d.feed(piece)
        while (data := d.decode()) is not None:
            total += len(data)
    assert d.is_complete and total == BODY_SIZE
    return total


def h11_chunked():
    conn = h11.Connection(h11.SERVER)
    conn.receive_data(CHUNKED_HEAD)
    conn.next_event()
    total = 0
    for piece in READS:
        conn.receive_data(piece)
        while True:
            event = conn.next_event()
            if event is h11.NEED_DATA:
                break
            if type(event) is h11.Data:
                total += len(event.data)
    assert total == BODY_SIZE
    return total


def httptools_chunked():
    c = Collect()
    p = httptools.HttpRequestParser(c)
    p.feed_data(CHUNKED_HEAD)
    for piece in READS:
        p.feed_data(piece)
    assert c.body == BODY_SIZE
    return c.body


# (case, ours, h11, httptools or None, setups taken off (ours, h11, httptools), operations per call)
CASES = [
    ("parse response head", ours_response, h11_response, httptools_response, (None, h11_response_setup, None)),
    ("  + read every field", ours_response_read, h11_response, httptools_response, (None, h11_response_setup, None)),
    ("parse request head", ours_request, h11_request, httptools_request,
     (None, lambda: h11.Connection(h11.SERVER), None)),
    ("  + read every field", ours_request_read, h11_request, httptools_request,
     (None, lambda: h11.Connection(h11.SERVER), None)),
    ("serialize request head", ours_serialize_request, h11_serialize_request, None, (None, h11_client, None)),
    ("  + build the HeaderMap", ours_serialize_request_map, h11_serialize_request, None, (None, h11_client, None)),
    ("serialize response head", ours_serialize_response, h11_serialize_response, None,
     (None, h11_server, None)),
    ("  + build the HeaderMap", ours_serialize_response_map, h11_serialize_response, None,
     (None, h11_server, None)),
    ("chunked 4 MiB / 16 KiB", ours_chunked, h11_chunked, httptools_chunked, (None, None, None)),
]


def best_time(fn, number):
    start = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - start) / number


def fmt(seconds):
    return f"{seconds * 1e6:10.2f}" if seconds < 1e-3 else f"{seconds * 1e3:8.2f}ms"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    rounds = parser.parse_args().rounds
    print(f"{'case':26} {'ours us':>10} {'h11 us':>10} {'httptools us':>12} {'x h11':>7} {'x httptools':>11}")
    for name, ours, peer_h11, peer_ht, setups in CASES:
        number = 5 if name.startswith("chunked") else 2000
        # Alternate the sides round by round; each time is the best of the
        # rounds, and a setup's best is taken off its side's best.
        sides = [("ours", ours, setups[0]), ("h11", peer_h11, setups[1])]
        if peer_ht is not None:
            sides.append(("ht", peer_ht, setups[2]))
        best = {key: [float("inf"), 0.0] for key, _, _ in sides}
        for _ in range(rounds):
            for key, fn, setup in sides:
                best[key][0] = min(best[key][0], best_time(fn, number))
                if setup is not None:
                    best[key][1] = min(best[key][1] or float("inf"), best_time(setup, number))
        t = {key: total - base for key, (total, base) in best.items()}
        ht = f"{fmt(t['ht']):>12}" if peer_ht else f"{'-':>12}"
        ratio_ht = f"{t['ht'] / t['ours']:11.2f}" if peer_ht else f"{'-':>11}"
        print(f"{name:26} {fmt(t['ours'])} {fmt(t['h11'])} {ht} {t['h11'] / t['ours']:7.1f} {ratio_ht}")
    mib = BODY_SIZE / 2**20
    print(f"\n(chunked rates: see the last line; {mib:.0f} MiB per run)")


if __name__ == "__main__":
    main()
