"""The web server against hostile clients: idle and trickling connections, password
guessing, paths that try to leave the template tree, requests from pages of another
site, and bodies framed to be read as a second request."""
import os
import re

from webutil import curl, raw, start_web


def test_language_suffix_cannot_climb_out_of_the_templates(daemon):
    start_web(daemon)
    assert os.path.exists(daemon.root.file("/romfs/usb.ids"))
    for path in ("/._ab./usb.ids", "/x/._de./../../usb.ids", "/.._fr/usb.ids"):
        status = curl(daemon, path, "--path-as-is")[0]
        assert status == "HTTP/1.1 404 Not Found", (path, status)


def params_text(daemon):
    return open(daemon.root.file("/etc/params.dat")).read()


def test_requests_from_another_site_change_nothing(daemon):
    # Logins are off (as delivered): a form posted by a page of another host must not
    # store anything, while the appliance's own pages, curl and scripts still can.
    start_web(daemon)
    addr = daemon.net.device_addr
    page = "/security/snmp.html"
    status, _, _ = curl(daemon, page, "-H", "Origin: http://evil.example", "-d",
                        "action=set&snmpv1_community=stolen1")
    assert status == "HTTP/1.1 403 Forbidden"
    status, _, _ = curl(daemon, page + "?action=set&snmpv1_community=stolen2", "-H",
                        "Referer: http://evil.example/attack.html")
    assert status == "HTTP/1.1 403 Forbidden"
    assert "stolen" not in params_text(daemon)
    status, _, body = curl(daemon, page, "-H", "Origin: http://%s" % addr, "-d",
                           "action=set&snmpv1_community=same-host")
    assert status == "HTTP/1.1 200 OK" and "Parameters have been changed." in body
    assert re.search(r"snmpv1_community = same-host$", params_text(daemon), re.M)
    status, _, body = curl(daemon, page, "-d", "action=set&snmpv1_community=scripted")
    assert status == "HTTP/1.1 200 OK"
    assert re.search(r"snmpv1_community = scripted$", params_text(daemon), re.M)
    # Reading a page from a link of another site is fine.
    assert curl(daemon, page, "-H", "Referer: http://evil.example/")[0] == "HTTP/1.1 200 OK"


def test_a_body_is_never_read_as_the_next_request(daemon):
    # On a kept-alive connection, a body sent with a GET or HEAD must not be served as a
    # second request; ambiguous framing is refused.
    start_web(daemon)
    second = b"GET /start.html HTTP/1.1\r\nHost: qmr\r\n\r\n"
    for method, framing, body in (
            (b"GET", b"Content-Length: %d\r\n" % len(second), second),
            (b"HEAD", b"Content-Length: %d\r\n" % len(second), second),
            (b"GET", b"Transfer-Encoding: chunked\r\n", b"%x\r\n%s\r\n0\r\n\r\n" % (len(second), second))):
        out = raw(daemon, method + b" /css/qmr.css HTTP/1.1\r\nHost: qmr\r\nConnection: keep-alive\r\n" + framing +
                  b"\r\n" + body, keep_open=True)
        assert out.startswith(b"HTTP/1.1 200 OK\r\n"), out[:100]
        assert len(re.findall(rb"HTTP/1\.1 \d\d\d ", out)) == 1, (method, framing, out[-300:])
        assert b"Connection: close\r\n" in out and not out.endswith(b"#NO-CLOSE#")
    form = b"action=set&sys_name=framed"
    head = b"POST /device/description.html HTTP/1.1\r\nHost: qmr\r\n"
    out = raw(daemon, head + b"Content-Length: %d\r\nContent-Length: 5\r\n\r\n" % len(form) + form)
    assert out.startswith(b"HTTP/1.1 400 Bad Request\r\n"), out[:100]
    out = raw(daemon, head + b"Transfer-Encoding: chunkedxyz\r\n\r\n%x\r\n%s\r\n0\r\n\r\n" % (len(form), form))
    assert out.startswith(b"HTTP/1.1 501 Not Implemented\r\n"), out[:100]
    assert "framed" not in params_text(daemon)
    out = raw(daemon, head + b"Transfer-Encoding: CHUNKED\r\n\r\n%x\r\n%s\r\n0\r\n\r\n" % (len(form), form))
    assert out.startswith(b"HTTP/1.1 200 OK\r\n"), out[:100]
    assert re.search(r"sys_name = framed$", params_text(daemon), re.M)
