#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/ from the inputs of
the unit tests. Control values trail the payload (see support.h): each
target reads them from the end of the file, so they are written here in the
reverse of the order the target reads them, each integer little-endian."""
import hashlib
import json
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent


def tail(*fields):
    """fields: (value, width) in the order the target reads them."""
    return b"".join(v.to_bytes(w, "little") for v, w in reversed(fields))


def cuts(seed, *lengths):
    """The tail fields of fuzz::read_cuts: the pieces of the given lengths
    first, then the rest cut under `seed` (0: in one piece)."""
    return [(len(lengths), 1)] + [(n, 2) for n in lengths] + [(seed, 4)]


def write(target, inputs):
    out = HERE / "corpus" / target
    out.mkdir(parents=True, exist_ok=True)
    for old in out.iterdir():
        old.unlink()
    for data in inputs:
        (out / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)


RESPONSES = [
    b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
    b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n",
    b"HTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
    b"HTTP/1.1 204 No Content\r\ncontent-length: 10\r\n\r\n",
    b"HTTP/1.1 304 Not Modified\r\ntransfer-encoding: chunked\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\ncontent-length: 3\r\n\r\n",
    b"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\ncontent-length: 1\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nConnection: upgrade, close\r\ncontent-length: 1\r\n\r\n",
    b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\nraw",
    b"HTTP/1.1 200 OK\r\ncontent-length: 18446744073709551613\r\n\r\n",
    b"\r\n\nHTTP/1.1 200 OK\ncontent-length: 1\n\nx",
    b"HTTP/1.1 200 OK\r\nX: 1\r\n\tfolded\r\n\r\n",
    b"HTTP/1.1 200 O\x01K\r\n\r\n",
]
REQUESTS = [
    b"GET /x HTTP/1.1\r\nHost: a\r\n\r\n",
    b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
    b"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
    b"POST / HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n",
    b"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
    b"CONNECT example.com:443 HTTP/1.1\r\n\r\n",
    b"GET /chat HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
    b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
    b"PUT / HTTP/1.1\r\nExpect: 100-continue\r\ncontent-length: 1\r\n\r\nx",
    b"GET http://h/p?q HTTP/1.1\r\n\r\n",
    b"OPTIONS * HTTP/1.1\r\nhost: h\r\n\r\n",
    b"GET /a\x7f HTTP/1.1\r\n\r\n",
    b"GET /caf\xc3\xa9?\xe2\x82\xac HTTP/1.1\r\nx: \xff\r\n\r\n",
]
CHUNKED = [
    b"5\r\nhello\r\n0\r\n\r\nGET",
    b"4\r\nWiki\r\n0\r\nExpires: x\r\nX-B: 1\r\nExpires: y\r\n\r\n",
    b"5 \t;ext=1;b\r\nhello\r\nA;x\r\n0123456789\r\n0;e\r\n\r\n",
    b"0000000000000000000005\r\nhello\r\n0\r\n\r\n",
    b"ffffffffffffffff\r\nab",
    b"1\r\na\rb",
    b"0\r\nx: 1\r\n y\r\n\r\n",
    b"0\r\nx: a\0b\r\n\r\n",
    b"0\r\nx: 1\ny: 2\r\n\r\n",
]
URLS = [
    b"https://10.0.0.1", b"HTTP://10.0.0.1/a?b#c", b"http://h:65535/", b"http://[::1]:0/", b"http://h?q",
    b"10.0.0.1:8443", b"example.com", b"/index.html?x=1", b"/a?b?c`{}|#x", b"*", b"/",
    b"socks5h://u:p@10.0.0.2:1080", b"a+b-c.d://h/x", b"http://us%40er:p%3Ass@proxy:3128/p?q",
    b"http://user:p@ss%@host/", b"[2001:db8::ffff:1.2.3.4]", b"http://u@[1:2:3:4:5:6:7::]",
    b"http://h/caf\xc3\xa9?\xe2\x82\xac", b"http://h:99999999999999999999/", b"h:1:2", b"http://a b/",
]
PROXIES = [
    (b"http://10.0.0.9:3128/", b"", b"socks5h://u%3a:p%25@[::1]:1080/x?y", b"*.x, .corp, ::1, 10.0.0.0/8",
     b"http://a.corp/"),
    (b"", b"http://u:p@10.0.0.1:1/", b"https://10.0.0.2:2/", b"skip.me", b"https://skip.me/"),
    (b"socks5://10.0.0.3:3", b"", b"", b"10.0.0.0/8", b"http://10.2.3.4/"),
    (b"", b"http://h%20", b"http://:80/", b"*", b"HTTPS://example.com/"),
]


def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_blocks():
    examples = json.loads((ROOT / "tests/data/hpack/examples.json").read_text())["examples"]
    return [[bytes.fromhex(c["wire"]) for c in e["cases"]] for e in examples]


def frames():
    blocks = hpack_blocks()
    settings = frame(4, 0, 0, struct.pack(">HI", 1, 4096) + struct.pack(">HI", 4, 65535))
    out = []
    for cases in blocks:
        stream = 1
        data = settings
        for block in cases:
            data += frame(1, 0x4 | 0x1, stream, block)
            stream += 2
        out.append(data)
    first = blocks[2][0]
    out += [
        # A block across CONTINUATION frames, then DATA with padding.
        frame(1, 0, 1, first[:3]) + frame(9, 0, 1, first[3:5]) + frame(9, 0x4, 1, first[5:])
        + frame(0, 0x8 | 0x1, 1, b"\x02abc\0\0"),
        frame(6, 0, 0, b"12345678") + frame(8, 0, 0, struct.pack(">I", 1000))
        + frame(3, 0, 1, struct.pack(">I", 8)) + frame(7, 0, 0, struct.pack(">II", 1, 0) + b"bye"),
        frame(1, 0x20 | 0x4, 3, struct.pack(">IB", 1, 16) + first) + frame(2, 0, 3, struct.pack(">IB", 1, 16)),
        frame(4, 1, 0, b"") + frame(0, 0, 0, b"x"),
    ]
    return out


def failing_frames():
    """A connection error with good frames on both sides of it, so that what
    the reader holds past a failure is read."""
    ping = frame(6, 0, 0, b"12345678")
    block = hpack_blocks()[2][0]
    return [
        ping + frame(0, 0, 0, b"x") + ping + frame(1, 0x4, 1, block),  # DATA on stream 0
        ping + frame(9, 0x4, 1, b"") + frame(8, 0, 0, struct.pack(">I", 1)) + ping,  # a CONTINUATION alone
        frame(1, 0, 1, block) + ping + frame(9, 0x4, 1, b"") + ping,  # expected CONTINUATION
    ]


def main():
    write("fuzz_response_head", [m + tail((method, 1), (7 + method, 4)) for method, m in
                                 ((i % 4, m) for i, m in enumerate(RESPONSES))])
    write("fuzz_request_head", [m + tail((11, 4)) for m in REQUESTS])
    # Body tail: kind, eof, wide length, length, decode calls per feed, cuts.
    bodies = [c + tail((0, 1), (0, 1), (0, 1), (0, 2), (i % 3, 1), *cuts(5)) for i, c in enumerate(CHUNKED)]
    bodies += [b"hello world" + tail((1, 1), (1, 1), (0, 1), (5, 2), (0, 1), *cuts(3, 2, 0, 3)),
               b"x" * 9000 + tail((2, 1), (1, 1), (0, 1), (0, 2), (0, 1), *cuts(9)),
               # More arrives while a long piece is still partly unread: the
               # read buffer compacts.
               b"y" * 4096 + b"GET / HTTP/1.1\r\n\r\n" * 40 + tail((1, 1), (0, 1), (0, 1), (4096, 2), (1, 1), *cuts(7, 4200)),
               b"x" * 9000 + tail((2, 1), (1, 1), (0, 1), (0, 2), (1, 1), *cuts(0, 8500)),
               b"".join(b"%x\r\n" % n + b"z" * n + b"\r\n" for n in range(1, 400, 7)) + b"0\r\n\r\n"
               + tail((0, 1), (0, 1), (0, 1), (0, 2), (1, 1), *cuts(11, 5000, 1))]
    write("fuzz_body_decoder", bodies)
    # Frame reader tail: three limits absent, then cuts; or the frame size
    # 16 and the list size 40 with no table update, then cuts.
    plain = [(0, 1), (0, 1), (0, 1)]
    small = [(1, 1), (0, 1), (16, 1), (1, 1), (0, 1), (40, 2), (0, 1)]
    readers = [f + tail(*plain, *cuts(13)) for f in frames()]
    readers += [f + tail(*small, *cuts(17)) for f in frames()[:3]]
    # Cuts inside a frame head, right after it and one octet into a payload.
    readers += [f + tail(*plain, *cuts(0, 4, 5, 1, 0, 9, 10)) for f in frames()[-4:]]
    readers += [f + tail(*plain, *cuts(19, 9)) for f in failing_frames()]
    write("fuzz_frame_reader", readers)
    write("fuzz_hpack_decoder", [b"".join(c) + tail((i % 2, 1), (256, 2), (64, 2), (5, 4))
                                 for i, c in enumerate(hpack_blocks())])
    write("fuzz_uri", URLS)
    write("fuzz_proxy", [b"\\n".join(p[:4]) + b"\\n" + p[4] + tail((1, 1), (1, 1), (1, 1), (1, 1))
                         for p in PROXIES])


if __name__ == "__main__":
    main()
