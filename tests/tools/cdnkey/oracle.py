"""An independent model of the CDN cache-key generator, for differential tests of cdnkey.

Written from the generator's rules with the same regular expressions; it shares no code with the
C++ side. parse_config returns (code, config map or None); cache_key returns the key or the URL.
"""
import json
import re

URI_RE = re.compile(r"([a-zA-Z][a-zA-Z0-9+.-]*):([^?#]*)(?:\?([^#]*))?(?:#(.*))?", re.ASCII | re.DOTALL)
AUTH_PATH_RE = re.compile(r"//([^/]*)(/.*)?", re.ASCII | re.DOTALL)
AUTH_RE = re.compile(r"(?:([^@:]*)(?::([^@]*))?@)?(\[[^\]]*\]|[^\[:]*)(?::(\d*))?", re.ASCII)
QUERY_RE = re.compile(r"(^|&)([^=&]*)=?([^=&]*)(?=(&|$))", re.ASCII)
TYPE1_RE = re.compile(r"(([/]?.+)?\/([0-9]+_){3,}[a-z].*)", re.ASCII | re.DOTALL)
INT32_MAX = 2**31 - 1
SENSITIVE = ["a", "access_token", "mdk2", "oh", "s_sc"]


class Unreadable(Exception):
    pass


def _key(text):
    if not isinstance(text, str) or not re.fullmatch(r"\s*[+-]?[0-9]+\s*", text):
        raise Unreadable(text)
    n = int(text)
    if not -2**31 <= n <= INT32_MAX:
        raise Unreadable(text)
    return n


def _obj(v):
    if v is None:
        return {}
    if not isinstance(v, dict):
        raise Unreadable("object")
    return v


def _strs(v):
    if v is None:
        return []
    if not isinstance(v, list) or not all(isinstance(s, str) for s in v):
        raise Unreadable("strings")
    return list(v)


def parse_config(text, include_client_only=True):
    """(code, map) where map is {type: {version: (prefix, set of names)}} when accepted."""
    if text == "":
        return 3, None
    try:
        root = json.loads(text)
        backends = {}
        configs = _obj(_obj(root).get("backendConfigs")).get("configs")
        for tkey, backend in _obj(configs).items():
            versions = backends.setdefault(_key(tkey), {})
            vobjs = _obj(backend).get("versions")
            for vkey, version in _obj(vobjs).items():
                version = _obj(version)
                prefix = version.get("prefix")
                if prefix is not None and not isinstance(prefix, str):
                    raise Unreadable("prefix")
                versions[_key(vkey)] = (prefix or "", _strs(version.get("allowlists")))
        lists = {}
        lobj = _obj(_obj(root.get("queryParamLists")).get("queryParamAllowlist"))
        for name, params in lobj.items():
            lists[name] = _strs(params)
        client_only = _strs(root.get("clientOnlyParams"))
    except (ValueError, Unreadable, AttributeError):
        return 2, None
    if not backends or any(not backends.get(t) for t in (1, 2, 3, 4)):
        return 0, None
    if any(not p or not al for vs in backends.values() for p, al in vs.values()):
        return 0, None
    if not lists or any(not vs for vs in backends.values()):
        return 1, None
    if any(not lists.get(n) for vs in backends.values() for _, al in vs.values() for n in al):
        return 1, None
    if include_client_only and not client_only:
        return 0, None
    out = {}
    for t, vs in backends.items():
        for v, (prefix, al) in vs.items():
            names = set(client_only) if include_client_only else set()
            for n in al:
                names.update(lists[n])
            out.setdefault(t, {})[v] = (prefix, names)
    return 4, out


def _backend_type(path):
    for prefix, t in (("/o", 3), ("/emg", 4), ("/m", 2)):
        if path.startswith(prefix) and len(path) > len(prefix) + 1:
            rest = path[len(prefix):].lstrip("0123456789")
            if rest.startswith("/"):
                return t
    if TYPE1_RE.fullmatch(path):
        return 1
    return 5


def _version(pairs):
    for name, value in pairs:
        if name == "ccb":
            m = re.fullmatch(r"([0-9]*)-([0-9]+)", value, re.ASCII)
            if not m:
                return INT32_MAX
            return min(int(m.group(2)), INT32_MAX)
    return INT32_MAX


def cache_key(config, url):
    if config is None:
        return url
    m = URI_RE.fullmatch(url)
    if not m:
        return url
    rest, query = m.group(2), m.group(3) or ""
    a = AUTH_PATH_RE.fullmatch(rest)
    if a:
        auth = AUTH_RE.fullmatch(a.group(1))
        if not auth:
            return url
        port = auth.group(4)
        if port and int(port) > 65535:
            return url
        path = a.group(2) or ""
    else:
        path = rest
    pairs = [(q.group(2), q.group(3)) for q in QUERY_RE.finditer(query) if q.group(2)]
    t = _backend_type(path)
    versions = config.get(t)
    if not versions:
        return url
    wanted = _version(pairs)
    below = [v for v in versions if v <= wanted]
    prefix, names = versions[max(below) if below else min(versions)]
    kept = sorted((p for p in pairs if p[0] in names), key=lambda p: p[0])
    return prefix + path + "".join(("?" if i == 0 else "&") + n + "=" + v for i, (n, v) in enumerate(kept))


def sanitize(text):
    out = list(text)
    for name in SENSITIVE:
        needle = name + "="
        at = "".join(out).find(needle)
        while at != -1:
            i = at + len(needle)
            while i < len(out) and out[i] != "&":
                out[i] = "x"
                i += 1
            at = "".join(out).find(needle, at + 1)
    return "".join(out)
