import base64

import pytest

from vintrel import _vintrel

ProxyMatcher = _vintrel.ProxyMatcher
ProxyIntercept = _vintrel.ProxyIntercept

PROXY_VARS = [
    "REQUEST_METHOD",
    "ALL_PROXY", "all_proxy",
    "HTTP_PROXY", "http_proxy",
    "HTTPS_PROXY", "https_proxy",
    "NO_PROXY", "no_proxy",
]


@pytest.fixture
def env(monkeypatch):
    for name in PROXY_VARS:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


def basic(text):
    return "Basic " + base64.b64encode(text.encode()).decode()


def uri_for(matcher, url):
    got = matcher.intercept(url)
    return None if got is None else got.uri


# ------------------------------------------------------------ from_env


def test_cgi_guard_disables_every_proxy(env):
    env.setenv("REQUEST_METHOD", "GET")
    env.setenv("HTTP_PROXY", "http://10.0.0.1:3128")
    env.setenv("HTTPS_PROXY", "http://10.0.0.1:3128")
    env.setenv("ALL_PROXY", "http://10.0.0.1:3128")
    m = ProxyMatcher.from_env()
    assert m.intercept("http://example.com/") is None
    assert m.intercept("https://example.com/") is None


def test_cgi_guard_applies_even_when_empty(env):
    env.setenv("REQUEST_METHOD", "")
    env.setenv("HTTP_PROXY", "http://10.0.0.1:3128")
    assert ProxyMatcher.from_env().intercept("http://example.com/") is None


def test_all_proxy_socks_with_credentials(env):
    env.setenv("ALL_PROXY", "socks5://u:p@10.0.0.2:1080")
    got = ProxyMatcher.from_env().intercept("http://example.com/")
    assert got.uri == "socks5://10.0.0.2:1080/"
    assert got.raw_auth() == ("u", "p")
    assert got.basic_auth() is None


def test_lowercase_http_proxy_without_scheme(env):
    env.setenv("http_proxy", "10.0.0.3:3128")
    m = ProxyMatcher.from_env()
    assert uri_for(m, "http://example.com/") == "http://10.0.0.3:3128/"
    assert m.intercept("https://example.com/") is None


@pytest.mark.parametrize("upper,lower,dest", [
    ("ALL_PROXY", "all_proxy", "http://example.com/"),
    ("HTTP_PROXY", "http_proxy", "http://example.com/"),
    ("HTTPS_PROXY", "https_proxy", "https://example.com/"),
])
def test_uppercase_wins_even_when_empty(env, upper, lower, dest):
    env.setenv(lower, "http://10.0.0.5:1")
    assert uri_for(ProxyMatcher.from_env(), dest) == "http://10.0.0.5:1/"
    env.setenv(upper, "http://10.0.0.6:2")
    assert uri_for(ProxyMatcher.from_env(), dest) == "http://10.0.0.6:2/"
    env.setenv(upper, "")
    assert ProxyMatcher.from_env().intercept(dest) is None


def test_no_proxy_uppercase_wins_even_when_empty(env):
    env.setenv("HTTP_PROXY", "http://10.0.0.1:3128")
    env.setenv("no_proxy", "example.com")
    assert ProxyMatcher.from_env().intercept("http://example.com/") is None
    env.setenv("NO_PROXY", "")
    assert uri_for(ProxyMatcher.from_env(), "http://example.com/") == "http://10.0.0.1:3128/"
    env.setenv("NO_PROXY", "other.org")
    assert uri_for(ProxyMatcher.from_env(), "http://example.com/") == "http://10.0.0.1:3128/"
    assert ProxyMatcher.from_env().intercept("http://other.org/") is None


def test_empty_environment_proxies_nothing(env):
    m = ProxyMatcher.from_env()
    assert m.intercept("http://example.com/") is None
    assert m.intercept("https://example.com/") is None


def test_matcher_is_a_snapshot(env):
    env.setenv("HTTP_PROXY", "http://10.0.0.1:3128")
    m = ProxyMatcher.from_env()
    env.delenv("HTTP_PROXY")
    assert uri_for(m, "http://example.com/") == "http://10.0.0.1:3128/"


# ------------------------------------------------------------ proxy URLs


@pytest.mark.parametrize("proxy,uri", [
    ("http://10.0.0.1:3128", "http://10.0.0.1:3128/"),
    ("http://10.0.0.1:3128/some/path?q=1#frag", "http://10.0.0.1:3128/"),
    ("HTTP://Proxy.Example:8080", "http://Proxy.Example:8080/"),
    ("https://proxy.example", "https://proxy.example/"),
    ("HtTpS://proxy.example:443/", "https://proxy.example:443/"),
    ("proxy.example:3128", "http://proxy.example:3128/"),
    ("proxy.example", "http://proxy.example/"),
    ("http://[::1]:3128", "http://[::1]:3128/"),
    ("[2001:db8::1]:3128", "http://[2001:db8::1]:3128/"),
    ("socks4://10.0.0.2:1080", "socks4://10.0.0.2:1080/"),
    ("socks4a://10.0.0.2:1080", "socks4a://10.0.0.2:1080/"),
    ("socks5://10.0.0.2:1080", "socks5://10.0.0.2:1080/"),
    ("socks5h://10.0.0.2:1080/x", "socks5h://10.0.0.2:1080/"),
])
def test_proxy_uri_rebuilt(proxy, uri):
    m = ProxyMatcher.from_parts(all=proxy)
    assert uri_for(m, "http://example.com/") == uri
    assert uri_for(m, "https://example.com/") == uri


@pytest.mark.parametrize("proxy", [
    "",
    "ftp://10.0.0.1:21",
    "SOCKS5://10.0.0.2:1080",
    "Socks4://10.0.0.2:1080",
    "socks://10.0.0.2:1080",
    "http://",
    "http:///path",
    "http://a b:1",
    "http://h:1:2",
    "http://user@",
    "http://user@:3128",
    "http://[::1",
    "10.0.0.3:3128/path",
    "/just/a/path",
    "*",
    "http://h%41st:1",
    "http://h:abc",
    "http://10.0.0.1:65536",
])
def test_unusable_proxy_gives_no_proxy(proxy):
    m = ProxyMatcher.from_parts(http=proxy, https=proxy)
    assert m.intercept("http://example.com/") is None
    assert m.intercept("https://example.com/") is None


def test_percent_decoded_credentials():
    m = ProxyMatcher.from_parts(http="http://us%40er:p%3Ass@10.0.0.4:8080/path?query=1")
    got = m.intercept("http://example.com/")
    assert got.uri == "http://10.0.0.4:8080/"
    assert got.basic_auth() == basic("us@er:p:ss")
    assert got.raw_auth() is None


def test_password_split_at_last_at_sign():
    m = ProxyMatcher.from_parts(all="http://user:p@ss@10.0.0.9:3128")
    got = m.intercept("http://example.com/")
    assert got.uri == "http://10.0.0.9:3128/"
    assert got.basic_auth() == basic("user:p@ss")
    got = ProxyMatcher.from_parts(all="socks5://a@b:c@d@10.0.0.9:1080").intercept("http://x/")
    assert got.uri == "socks5://10.0.0.9:1080/"
    assert got.raw_auth() == ("a@b", "c@d")


@pytest.mark.parametrize("userinfo,user,password", [
    ("u", "u", ""),
    ("u:", "u", ""),
    (":p", "", "p"),
    ("u:p:q", "u", "p:q"),
    ("%F0%9F%98%80:%e2%82%ac", "\U0001F600", "\u20ac"),
    ("%ff:a%80b", "\ufffd", "a\ufffdb"),
    ("%e2%82:x", "\ufffd", "x"),
    ("100%:%zz", "100%", "%zz"),
])
def test_userinfo_forms(userinfo, user, password):
    socks = ProxyMatcher.from_parts(all=f"socks5://{userinfo}@10.0.0.2:1080").intercept("http://x/")
    assert socks.raw_auth() == (user, password)
    assert socks.basic_auth() is None
    http = ProxyMatcher.from_parts(all=f"http://{userinfo}@10.0.0.2:1080").intercept("http://x/")
    assert http.basic_auth() == basic(f"{user}:{password}")
    assert http.raw_auth() is None


def test_no_userinfo_no_auth():
    for proxy in ("http://10.0.0.1:3128", "socks5://10.0.0.1:1080"):
        got = ProxyMatcher.from_parts(all=proxy).intercept("http://x/")
        assert got.basic_auth() is None
        assert got.raw_auth() is None


def test_scheme_specific_proxies_and_fallback():
    m = ProxyMatcher.from_parts(all="http://10.0.0.1:1", https="http://10.0.0.2:2")
    assert uri_for(m, "http://x/") == "http://10.0.0.1:1/"
    assert uri_for(m, "https://x/") == "http://10.0.0.2:2/"
    # An unusable specific proxy falls back to the all proxy.
    m = ProxyMatcher.from_parts(all="http://10.0.0.1:1", http="ftp://nope", https="")
    assert uri_for(m, "http://x/") == "http://10.0.0.1:1/"
    assert uri_for(m, "https://x/") == "http://10.0.0.1:1/"
    m = ProxyMatcher.from_parts(http="http://10.0.0.3:3")
    assert m.intercept("https://x/") is None
    assert ProxyMatcher.from_parts().intercept("http://x/") is None


# ------------------------------------------------------------ destinations

PROXY = "http://10.0.0.1:3128"


def bypassed(no, url):
    m = ProxyMatcher.from_parts(all=PROXY, no=no)
    return m.intercept(url) is None


@pytest.mark.parametrize("url", [
    "",
    "not a url",
    "/path/only",
    "*",
    "example.com:80",
    "ftp://example.com/",
    "ws://example.com/",
    "http://",
    "http:///path",
    "http://:80/",
    "http://[]:80/",
    "http://exa mple.com/",
    "http://h:1:2/",
    "http://h:port/",
    "x" * 70000,
])
def test_destinations_without_proxy(url):
    assert ProxyMatcher.from_parts(all=PROXY).intercept(url) is None


@pytest.mark.parametrize("url", [
    "http://example.com",
    "HTTP://EXAMPLE.COM/a?b#c",
    "hTTps://example.com:8443/",
    "http://user:pw@example.com/",
    "http://[2001:db8::1]:8080/",
])
def test_destinations_with_proxy(url):
    assert uri_for(ProxyMatcher.from_parts(all=PROXY), url) == "http://10.0.0.1:3128/"


@pytest.mark.parametrize("rule,host,expected", [
    ("example.com", "example.com", True),
    ("example.com", "www.example.com", True),
    ("example.com", "a.b.example.com", True),
    ("example.com", "wwwexample.com", False),
    ("example.com", "example.com.evil", False),
    (".example.com", "example.com", True),
    (".example.com", "www.example.com", True),
    (".example.com", "wwwexample.com", False),
    ("Example.COM", "WWW.example.com", True),
    ("example.com", "EXAMPLE.COM", True),
    ("*", "example.com", True),
    ("*", "localhost", True),
    ("*.example.com", "www.example.com", False),
    ("localhost", "localhost", True),
    ("example.com:80", "example.com", False),
])
def test_domain_rules(rule, host, expected):
    assert bypassed(rule, f"http://{host}:8080/path") is expected


@pytest.mark.parametrize("no,url,expected", [
    ("*", "http://10.0.0.1/", False),
    ("*", "http://[::1]/", False),
    ("10.0.0.0/8", "http://10.1.2.3/", True),
    ("10.0.0.0/8", "http://11.1.2.3/", False),
    ("10.0.0.0/8", "http://[::ffff:10.1.2.3]/", False),
    ("0.0.0.0/0", "http://203.0.113.7/", True),
    ("0.0.0.0/0", "http://[::1]/", False),
    ("192.0.2.7/32", "http://192.0.2.7/", True),
    ("192.0.2.7/32", "http://192.0.2.8/", False),
    ("172.16.0.0/12", "http://172.31.0.1/", True),
    ("172.16.0.0/12", "http://172.32.0.1/", False),
    ("::/0", "http://[2001:db8::1]/", True),
    ("::/0", "http://10.0.0.1/", False),
    ("::1/128", "http://[::1]:8080/", True),
    ("::1/128", "http://[::2]/", False),
    ("2001:db8::/32", "https://[2001:db8:ffff::1]:443/", True),
    ("::1", "http://[::1]/", True),
    ("::1", "http://[::1]:9999/", True),
    ("::1", "https://user@[::1]:1/", True),
    ("::1", "http://[0:0:0:0:0:0:0:1]/", True),
    ("192.0.2.1", "http://192.0.2.1:80/", True),
    # Invalid prefixes make the piece a domain rule, which no IP host hits.
    ("10.0.0.0/33", "http://10.0.0.1/", False),
    ("::/129", "http://[::1]/", False),
    ("10.0.0.0/08", "http://10.0.0.1/", False),
    ("10.0.0.0/", "http://10.0.0.1/", False),
    # A host that is not a strict address is a name.
    ("010.0.0.1", "http://010.0.0.1/", True),
    ("10.0.0.1", "http://010.0.0.1/", False),
])
def test_ip_rules(no, url, expected):
    assert bypassed(no, url) is expected


@pytest.mark.parametrize("no", [
    " example.com ",
    "\texample.com\n",
    "\u3000example.com\u00a0",
    "other.org,,  , example.com",
    "10.0.0.0/8,example.com,::1",
    "example.com,",
])
def test_rule_list_trimming_and_splitting(no):
    assert bypassed(no, "http://example.com/")
    assert not bypassed(no, "http://example.org/")


def test_userinfo_in_destination_is_not_the_host():
    assert bypassed("example.com", "http://evil.org@example.com/")
    assert not bypassed("evil.org", "http://evil.org@example.com/")
    assert bypassed("example.com", "http://a@b@example.com:80/")


# ------------------------------------------------------------ Python surface


def test_class_identity():
    for cls in (ProxyMatcher, ProxyIntercept):
        assert cls.__module__ == "vintrel._vintrel"
        assert cls.__qualname__ == cls.__name__
        assert cls.__doc__
    assert _vintrel.__all__[-2:] == ["ProxyMatcher", "ProxyIntercept"]


@pytest.mark.parametrize("cls", [ProxyMatcher, ProxyIntercept])
def test_no_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def test_text_signatures():
    assert ProxyMatcher.from_env.__text_signature__ == "()"
    assert ProxyMatcher.from_parts.__text_signature__ == "(*, all=None, http=None, https=None, no=None)"
    assert ProxyMatcher.intercept.__text_signature__ == "($self, url)"
    assert ProxyIntercept.basic_auth.__text_signature__ == "($self)"
    assert ProxyIntercept.raw_auth.__text_signature__ == "($self)"


def test_intercept_object():
    m = ProxyMatcher.from_parts(all="socks5h://u:p@[::1]:1080")
    a = m.intercept("http://x/")
    b = m.intercept("http://x/")
    assert type(a) is ProxyIntercept and a is not b
    assert repr(a) == 'ProxyIntercept(uri="socks5h://[::1]:1080/")'
    assert type(a.uri) is str
    with pytest.raises(AttributeError):
        a.uri = "http://other/"
    with pytest.raises(AttributeError):
        a.extra = 1
    with pytest.raises(AttributeError):
        m.extra = 1


@pytest.mark.parametrize("call", [
    lambda: ProxyMatcher.from_parts(all=1),
    lambda: ProxyMatcher.from_parts(http=b"http://10.0.0.1:1"),
    lambda: ProxyMatcher.from_parts(https=["x"]),
    lambda: ProxyMatcher.from_parts(no=("example.com",)),
    lambda: ProxyMatcher.from_parts("http://10.0.0.1:1"),
    lambda: ProxyMatcher.from_parts(proxy="x"),
    lambda: ProxyMatcher.from_env(1),
    lambda: ProxyMatcher.from_parts().intercept(b"http://x/"),
    lambda: ProxyMatcher.from_parts().intercept(None),
    lambda: ProxyMatcher.from_parts().intercept(),
    lambda: ProxyMatcher.from_parts().intercept("http://x/", "y"),
    lambda: ProxyMatcher.from_parts(all=PROXY).intercept("http://x/").basic_auth(1),
])
def test_wrong_types_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_unencodable_text_never_raises():
    m = ProxyMatcher.from_parts(all=PROXY, no="\udc80, example.com")
    assert m.intercept("http://x/\udc80") is None
    assert m.intercept("http://example.com/") is None
    assert uri_for(m, "http://other.org/") == "http://10.0.0.1:3128/"
    assert ProxyMatcher.from_parts(all="http://\udc80:1").intercept("http://x/") is None


def test_keywords_by_name():
    m = ProxyMatcher.from_parts(no="x", https=None, http=PROXY, all=None)
    assert uri_for(m, url="http://y/") == "http://10.0.0.1:3128/"
