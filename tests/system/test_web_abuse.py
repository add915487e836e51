"""The web server against hostile clients: idle and trickling connections, password
guessing, paths that try to leave the template tree, requests from pages of another
site, and bodies framed to be read as a second request."""
import os

from webutil import curl, start_web


def test_language_suffix_cannot_climb_out_of_the_templates(daemon):
    start_web(daemon)
    assert os.path.exists(daemon.root.file("/romfs/usb.ids"))
    for path in ("/._ab./usb.ids", "/x/._de./../../usb.ids", "/.._fr/usb.ids"):
        status = curl(daemon, path, "--path-as-is")[0]
        assert status == "HTTP/1.1 404 Not Found", (path, status)
